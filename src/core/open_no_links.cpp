/*
 * Turns a path into a list of names and opens them one by one, each relative to the folder
 * descriptor before it. Both path functions split the whole text first, so a malformed path fails
 * before any folder is opened or made. Folders on the way are opened with O_PATH, just to step
 * through; the last name gets the flags the caller needs.
 */
#include "core/open_no_links.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace ovik::core {
namespace {

// The components of an absolute path; false for a relative one or a "..".
bool split(const std::string& path, std::vector<std::string>& parts) {
    if (path.empty() || path.front() != '/') return false;
    std::size_t at = 1;
    // For "/a//b/" this yields "a" and "b": the empty parts are dropped, and the last turn starts
    // at the text's end, where substr still accepts the position.
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(at, end - at);
        if (part == "..") return false;
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        at = end + 1;
    }
    return true;
}

// O_NOFOLLOW covers just the last component of a name, so `name` must be a single one.
int open_retrying(int dir, const std::string& name, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The folder `name` inside `dir`, made first when it is missing and `create` is set.
UniqueFd step_into(int dir, const std::string& name, int flags, bool create) {
    // O_DIRECTORY matters with O_PATH: without it, O_NOFOLLOW would open the link itself instead
    // of failing.
    int fd = open_retrying(dir, name, flags | O_DIRECTORY, 0);
    if (fd < 0 && errno == ENOENT && create) {
        // EEXIST means someone else made the entry meanwhile; the second open still refuses it if
        // it is a link.
        if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) return {};
        fd = open_retrying(dir, name, flags | O_DIRECTORY, 0);
    }
    return UniqueFd(fd);
}

// The folder holding the last component (the root folder for "/x"), walked without links.
UniqueFd walk(const std::vector<std::string>& parts, std::size_t count, bool create) {
    UniqueFd dir(open_retrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0));
    for (std::size_t i = 0; dir && i < count; ++i) dir = step_into(dir.get(), parts[i], O_PATH, create);
    return dir;
}

}  // namespace

UniqueFd open_no_links(const std::string& path, int flags, mode_t mode) {
    std::vector<std::string> parts;
    if (!split(path, parts) || parts.empty()) {
        errno = EINVAL;
        return {};
    }
    // Parent folders are never created here, even when `flags` holds O_CREAT.
    const UniqueFd dir = walk(parts, parts.size() - 1, false);
    if (!dir) return {};
    return UniqueFd(open_retrying(dir.get(), parts.back(), flags, mode));
}

UniqueFd open_folder_no_links(const std::string& path, bool create) {
    std::vector<std::string> parts;
    if (!split(path, parts)) {
        errno = EINVAL;
        return {};
    }
    // The root has no last component, and size() - 1 would wrap around.
    if (parts.empty()) return UniqueFd(open_retrying(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY, 0));
    const UniqueFd dir = walk(parts, parts.size() - 1, create);
    if (!dir) return {};
    return step_into(dir.get(), parts.back(), O_RDONLY, create);
}

UniqueFd open_folder_below(int dir, std::span<const std::string> names, bool create) {
    // Every name is checked before the first step, so a bad one leaves no folders behind.
    for (const auto& name : names)
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            errno = EINVAL;
            return {};
        }
    if (names.empty()) return UniqueFd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    UniqueFd at;
    for (std::size_t i = 0; i < names.size(); ++i) {
        at = step_into(i == 0 ? dir : at.get(), names[i], i + 1 == names.size() ? O_RDONLY : O_PATH, create);
        if (!at) return {};
    }
    return at;
}

}  // namespace ovik::core
