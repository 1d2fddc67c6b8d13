#pragma once
// What is installed: the engine versions in the engines folder and the GGUF models found in
// the models folders, as the page's `koboldcpp_installed` reads them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/model_folders.hpp"

namespace ovik::models {

struct KcppEngine {
    std::string version;
    std::string path;
    std::uint64_t bytes = 0;
};

struct KcppModel {
    std::string file;
    std::string name;
    std::string folder;
    std::uint64_t bytes = 0;
    bool removable = false;
};

struct KcppInstalled {
    std::vector<KcppEngine> engines;
    std::vector<KcppModel> models;
    std::optional<std::string> chosen_dir;
    std::string default_dir;
    std::optional<std::string> lmstudio_dir;
};

void to_json(nlohmann::ordered_json& j, const KcppEngine& e);
void to_json(nlohmann::ordered_json& j, const KcppModel& m);
void to_json(nlohmann::ordered_json& j, const KcppInstalled& i);

// The sort key of a version text: one number per "."/"-" piece (its leading digits; 0 for
// none or for a value past 64 bits).
std::vector<std::uint64_t> version_key(std::string_view version);

// The engines, newest first; a missing or unreadable folder gives none.
std::vector<KcppEngine> koboldcpp_engines_list(const std::filesystem::path& engines_dir);

// Folders walked per models folder, at most, and how deep below it.
inline constexpr std::size_t kMaxWalkedFolders = 5000;
inline constexpr int kMaxWalkDepth = 3;

KcppInstalled koboldcpp_scan_installed(const ModelFolders& folders, const std::filesystem::path& engines_dir);

}  // namespace ovik::models
