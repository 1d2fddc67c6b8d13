#pragma once
// Unpacked developer folders (neither zipped nor signed) and capped file reads.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "extensions/manifest.hpp"
#include "extensions/package.hpp"

namespace ovik::extensions {

// The file's bytes; ext_err:not_found when it cannot be read, ext_err:too_large above `cap`
// (by its metadata, or because it grew while read).
// Only a regular file is read, opened without blocking.
Bytes ext_file_read_capped(const std::string& path, std::size_t cap);
// The same for a page-named package at a checked canonical path: opened without following any
// link along it, so a link swapped in after the check is not read.
Bytes ext_package_read(const std::string& path, std::size_t cap);

// The canonical path of a regular file inside `folder` (canonical) named by `name` (a
// package path), links followed; nothing when it leaves the folder or is not a regular file.
std::optional<std::filesystem::path> dev_file_resolve(const std::filesystem::path& folder, const std::string& name);

struct DevManifest {
    Manifest manifest;
    std::string script;
};

// The folder's manifest, validated, and its entry script.
DevManifest package_manifest_read(const std::string& folder);

// Whether `inner` lies inside `outer`, compared by whole path components.
bool path_within(const std::filesystem::path& outer, const std::filesystem::path& inner);

}  // namespace ovik::extensions
