#pragma once
// The local application-data folder for the Parts that have no fallback when it cannot be
// found (the card inbox, the host manifests): LOCALAPPDATA, else XDG_DATA_HOME, else
// HOME/.local/share, joined with the application identifier; nothing when none is set.
#include <optional>
#include <string>

namespace ovik::platform {

std::optional<std::string> local_app_data_dir();

}  // namespace ovik::platform
