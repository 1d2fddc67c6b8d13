#pragma once
// Where model files live: the default and the chosen models folder and LM Studio's, and the
// confinement that decides which model files the application may delete.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovik::models {

struct ModelFolders {
    std::filesystem::path default_dir;
    std::optional<std::filesystem::path> chosen;
    std::optional<std::filesystem::path> lmstudio;
};

// {local data}/models.
std::filesystem::path default_models_dir();
// {local data}/engines/koboldcpp (not created).
std::filesystem::path koboldcpp_engines_dir();

// LM Studio's home folder: the folder named by ~/.lmstudio-home-pointer when it is an existing
// absolute folder, else ~/.lmstudio, else ~/.cache/lm-studio, when they are folders.
std::optional<std::filesystem::path> lmstudio_home();
// The same rule under another home folder.
std::optional<std::filesystem::path> lmstudio_home_in(const std::filesystem::path& home);
// The models folder inside LM Studio's home (its settings' downloadsFolder, else "models"),
// only when it is an existing folder.
std::optional<std::filesystem::path> lmstudio_models_dir(const std::optional<std::filesystem::path>& home);

// `models_dir_setting` is the stored "models_dir" value (absent when never set); it counts only
// when, trimmed, it is an absolute path.
ModelFolders models_dir_resolve(const std::optional<std::string>& models_dir_setting,
                                const std::filesystem::path& default_dir,
                                const std::optional<std::filesystem::path>& lmstudio_home);

struct Confine {
    std::vector<std::filesystem::path> roots;       // canonical chosen, then canonical default
    std::optional<std::filesystem::path> excluded;  // canonical LM Studio folder unless chosen
};

Confine confine_new(const ModelFolders& folders);
// The canonical path when it is an existing ".gguf" file under a root and not under the
// excluded folder.
std::optional<std::filesystem::path> confine_check(const Confine& confine, const std::filesystem::path& path);

// Path tests on canonical paths, component by component; "under" includes equality.
bool path_equals(const std::filesystem::path& a, const std::filesystem::path& b);
bool path_lies_under(const std::filesystem::path& path, const std::filesystem::path& root);

// The canonical form (links and relative parts resolved) of an existing path.
std::optional<std::filesystem::path> canonical_of(const std::filesystem::path& path);

// A path as text (invalid UTF-8 replaced by U+FFFD).
std::string path_text(const std::filesystem::path& path);

}  // namespace ovik::models
