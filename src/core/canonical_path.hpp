#pragma once
// The canonical form of an existing path (absolute, every link and "."/".." resolved), and the
// test whether a path names a folder lying directly inside one of some folders.
#include <filesystem>
#include <optional>
#include <span>

namespace ovik::core {

// Throws ovik::Error with the operating system's text when the path cannot be resolved (it
// does not exist, a component cannot be searched).
std::filesystem::path canonical_path(const std::filesystem::path& path);

// The canonical form of `path` when it is an existing folder whose parent is, component by
// component, the canonical form of one of `folders`; else nothing. Never fails: what cannot
// be resolved matches nothing.
std::optional<std::filesystem::path> path_inside_folders(std::span<const std::filesystem::path> folders,
                                                         const std::filesystem::path& path);

}  // namespace ovik::core
