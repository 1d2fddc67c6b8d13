#pragma once
// Where per-user files live. Both the roaming and the local application-data folders of the
// Windows build map to $XDG_DATA_HOME/vode.qel.desktop here.
#include <filesystem>
#include <string>
#include <vector>

namespace ovik::platform {

inline constexpr const char* kAppIdentifier = "vode.qel.desktop";

// The base folder: LOCALAPPDATA when set (kept for its precedence), else XDG_DATA_HOME,
// else HOME/.local/share, else the temporary folder. A set but empty variable counts as set.
std::filesystem::path data_base_dir();

// data_base_dir() / "vode.qel.desktop". Not created.
std::filesystem::path app_data_dir();

// Where the user's documents may be, each absolute: $XDG_DOCUMENTS_DIR when set, the
// desktop's documents folder (user-dirs.dirs, as GLib reads it once a run), and ~/Documents.
std::vector<std::string> documents_dirs();

}  // namespace ovik::platform
