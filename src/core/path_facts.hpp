#pragma once
// Whether something is at a path, for code that only needs a yes or no (a failure to look is
// a no).
#include <filesystem>
#include <string_view>

namespace ovik::core {

// The refusal of a page-named path that is not absolute: it would resolve against whatever
// folder the program was started in.
inline constexpr std::string_view kNotAbsolute = "not an absolute path";
inline bool absolute_path(std::string_view path) { return path.starts_with('/'); }

// The file system gives the metadata of what the path names, following links: a dangling
// link is absent.
bool path_exists(const std::filesystem::path& path);

// Something is at the path itself, a link (dangling or not) included.
bool entry_exists(const std::filesystem::path& path);

}  // namespace ovik::core
