#pragma once
// Opening a path that came from outside without following a symbolic link anywhere along it.
// The path is walked one component at a time from the root folder, each opened relative to the
// one before with O_NOFOLLOW, so a link swapped in after a check (of a file or of any folder
// above it) fails the open with ELOOP or ENOTDIR instead of leading elsewhere. Callers pass a
// canonical path (no link in it), which this then reaches exactly or not at all.
#include <sys/types.h>

#include <span>
#include <string>

#include "core/unique_fd.hpp"

namespace ovik::core {

// The file at the absolute `path`, opened with `flags` (O_NOFOLLOW and O_CLOEXEC added) and
// `mode`; an empty descriptor and errno set on failure (EINVAL for a relative path or a ".."
// component).
UniqueFd open_no_links(const std::string& path, int flags, mode_t mode = 0);

// The folder at the absolute `path`, opened for reading (so it can be flushed and written
// into with the *at calls); with `create`, missing folders along it are made (0755). An empty
// descriptor and errno set on failure.
UniqueFd open_folder_no_links(const std::string& path, bool create);

// The folder reached from the open folder `dir` through `names` (each one folder name, no "/",
// "." or ".."), each step opened from the one before without following a link, the last for
// reading; with `create`, missing folders along it are made (0755). No names gives a copy of
// `dir`. An empty descriptor and errno set on failure (EINVAL for a bad name).
UniqueFd open_folder_below(int dir, std::span<const std::string> names, bool create);

}  // namespace ovik::core
