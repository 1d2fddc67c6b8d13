#pragma once
// Installs the latest engine release: one executable in a folder named by its version,
// checked against the published SHA-256 before it gets its final name.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/endpoints.hpp"
#include "core/http_engine.hpp"
#include "models/download_flags.hpp"

namespace ovik::models {

using ProgressSink = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The installed version; nothing when cancelled. Fails with "busy", "network", "digest",
// the release pick's words or the system's error text. Nothing partial stays behind. A
// coroutine: no thread is held while the body arrives.
core::Task<std::optional<std::string>> koboldcpp_download(core::HttpEngine& http, core::CodeHost host, bool nvidia,
                                                          std::filesystem::path engines_dir, DownloadFlags& flags,
                                                          ProgressSink sink);

}  // namespace ovik::models
