#pragma once
// Installs the latest engine release: one executable in a folder named by its version,
// checked against the published SHA-256 before it gets its final name.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/endpoints.hpp"
#include "models/download_flags.hpp"

namespace ovik::models {

using ProgressSink = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The installed version; nothing when cancelled. Fails with "busy", "network", "digest",
// the release pick's words or the system's error text. Nothing partial stays behind.
std::optional<std::string> koboldcpp_download(const core::CodeHost& host, bool nvidia,
                                              const std::filesystem::path& engines_dir, DownloadFlags& flags,
                                              ProgressSink sink);

}  // namespace ovik::models
