/*
 * Only the call's success counts, so a folder that may not be searched also reads as absent.
 */
#include "core/path_facts.hpp"

#include <sys/stat.h>

namespace ovik::core {

bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool entry_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace ovik::core
