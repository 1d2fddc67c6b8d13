#pragma once
// Downloads one quantisation of a model hub repository (one file, or all parts of a split
// model) into {models root}/{owner}/{name}/, trying the hub's mirror only when the hub cannot
// be reached at all.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/endpoints.hpp"
#include "core/http_engine.hpp"
#include "models/disk_space.hpp"
#include "models/download_flags.hpp"
#include "models/engine_download.hpp"
#include "models/model_folders.hpp"

namespace ovik::models {

inline constexpr std::size_t kMaxModelFiles = 64;
inline constexpr std::uint64_t kSpaceReserve = 1'073'741'824;  // 1 GiB kept free beyond the total

struct ModelDownloadRequest {
    std::string repo;
    std::vector<std::string> files;
    std::uint64_t total = 0;
};

// The final path of the first file (in sorted order); nothing when cancelled. Fails with
// "invalid", "busy", "nofolder", "exists", "space:{need}:{free}", "network", the folders'
// failure text or the system's error text. `folders` runs after the busy flag is taken, on the
// blocking pool (it may read the database), as does `free_space`. A coroutine: no thread is
// held while the files arrive.
core::Task<std::optional<std::string>> gguf_download(core::HttpEngine& http, core::ModelHub hub,
                                                     ModelDownloadRequest request,
                                                     std::function<ModelFolders()> folders, DownloadFlags& flags,
                                                     ProgressSink sink, FreeSpaceQuery free_space = disk_free_bytes);

}  // namespace ovik::models
