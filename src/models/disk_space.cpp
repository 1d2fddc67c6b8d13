/*
 * Asks the system about the volume that holds a path and turns its block count into bytes.
 */
#include "models/disk_space.hpp"

#include <sys/statvfs.h>

namespace ovik::models {

std::optional<std::uint64_t> disk_free_bytes(const std::filesystem::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4,096,000. Widening both
    // first keeps the product in 64 bits.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace ovik::models
