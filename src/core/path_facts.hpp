#pragma once
// Whether something is at a path, for code that only needs a yes or no (a failure to look is
// a no).
#include <filesystem>

namespace ovik::core {

// The file system gives the metadata of what the path names, following links: a dangling
// link is absent.
bool path_exists(const std::filesystem::path& path);

// Something is at the path itself, a link (dangling or not) included.
bool entry_exists(const std::filesystem::path& path);

}  // namespace ovik::core
