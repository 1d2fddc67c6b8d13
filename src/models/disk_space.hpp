#pragma once
// Free space for the calling user on the volume that holds a path.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace ovik::models {

// Bytes available to unprivileged users (statvfs f_bavail), or nothing when the system
// cannot tell.
std::optional<std::uint64_t> disk_free_bytes(const std::filesystem::path& path);

// What the model download asks; tests hand in their own answer.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

}  // namespace ovik::models
