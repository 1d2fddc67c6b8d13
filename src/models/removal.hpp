#pragma once
// Deleting a model (every part of a split model) or an engine version, confined to the folders
// the application owns or the user chose, and never what a live server uses.
#include <filesystem>
#include <string>

#include "models/koboldcpp_server.hpp"
#include "models/model_folders.hpp"

namespace ovik::models {

// Fails with "outside", "inuse" or the system's error text.
void gguf_remove(const ModelFolders& folders, const KcppServer& server, const std::string& file);

// `path` must be a version folder directly inside the engines folder. Fails with "outside",
// "inuse" or the system's error text.
void koboldcpp_remove(const std::filesystem::path& engines_dir, const KcppServer& server, const std::string& path);

}  // namespace ovik::models
