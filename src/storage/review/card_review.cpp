/*
 * Files are reached through open folder handles: the granted folder is opened first, each further
 * part is opened from its parent, and type checks are made on the opened file rather than on its
 * path. Listing reads one level of such a folder. A move opens source and destination this way and
 * hands both to move_opened, which links or copies the file and only then removes the old name.
 * The grants are loaded before a granted folder is asked for, and the functions that take them
 * keep to that order.
 */
#include "storage/review/card_review.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "core/error.hpp"
#include "core/open_no_links.hpp"
#include "core/unique_fd.hpp"

namespace ovik::storage {
namespace {

namespace fs = std::filesystem;

// A reason becomes the name of a folder made in the destination, so review_move accepts only these
// exact strings; that also keeps separators and ".." out of the name.
constexpr std::array<std::string_view, 6> kReasons = {"blank", "too-short", "duplicate", "other-language", "unreadable",
                                                       "ai-trash"};
constexpr std::string_view kStateFile = "qel-review-state.jsonl";

// Below the granted folder every step is opened from its parent's handle without following a
// link, so a link swapped in after the grant check fails the step instead of leading elsewhere.
core::UniqueFd open_at(int dir, const std::string& name, int flags, mode_t mode = 0) {
    // An open interrupted by a signal is repeated. Other failures come back as an empty handle
    // with errno still set, which callers must read before making another system call.
    int fd;
    do {
        fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return core::UniqueFd(fd);
}

// An inode number is unique only within its device, so both are compared. This recognizes one
// folder reached by two different paths.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Used after a failed open to tell a link from other causes, because opening a link as a folder
// need not report ELOOP.
bool is_link_at(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

struct stat stat_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_os_error(errno);
    return st;
}

// The granted folder, opened: "Not a folder: {path}" when there is none.
core::UniqueFd open_granted(const std::string& real, const std::string& shown) {
    core::UniqueFd fd = core::open_folder_no_links(real, false);
    if (!fd) {
        // A missing folder, a non-folder and an empty name all get the same readable text; other
        // causes, such as denied permission, keep the system's.
        if (shown.empty() || errno == ENOENT || errno == ENOTDIR) throw Error("Not a folder: " + shown);
        throw_os_error(errno);
    }
    return fd;
}

// The parts of a path relative to the folder: no "..", no leading "/" or ".".
std::vector<std::string> inside_parts(const std::string& rel) {
    // Empty and inner "." parts are dropped, so "a//./b" gives {"a", "b"} and "a/" gives {"a"}.
    // "./a", "/a" and "a/../b" are refused. Dropping ".." quietly instead would name a different
    // file than the caller asked for.
    const std::string refusal = "Not a path inside the folder: " + rel;
    if (rel.empty() || rel.front() == '/') throw Error(refusal);
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= rel.size()) {
        const std::size_t end = std::min(rel.find('/', at), rel.size());
        std::string part = rel.substr(at, end - at);
        if (part == ".." || (parts.empty() && part == ".")) throw Error(refusal);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        at = end + 1;
    }
    return parts;
}

// The folder that the first `count` parts name below `base`; a link along the way is refused.
core::UniqueFd open_below(int base, const std::vector<std::string>& parts, std::size_t count, const std::string& rel) {
    // The walk starts on a duplicate, so the caller keeps `base` and owns the result separately,
    // even when `count` is 0 and the result is the base folder itself.
    core::UniqueFd dir(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!dir) throw_os_error(errno);
    for (std::size_t i = 0; i < count; ++i) {
        core::UniqueFd next = open_at(dir.get(), parts[i], O_RDONLY | O_DIRECTORY);
        if (!next) {
            // is_link_at makes a system call that can overwrite errno, so the cause of the failed
            // open is saved first.
            const int code = errno;
            if (is_link_at(dir.get(), parts[i])) throw Error("Not a path inside the folder: " + rel);
            throw_os_error(code);
        }
        dir = std::move(next);
    }
    return dir;
}

// Takes the error code as a value, since the unlink may change errno before the original failure
// is thrown. Call it only for a name this operation created itself.
[[noreturn]] void fail_removing(int dir, const std::string& name, int code) {
    ::unlinkat(dir, name.c_str(), 0);
    throw_os_error(code);
}

// The opened file copied into a new `name` of `dir` (never replacing one).
void copy_into(int in, int dir, const std::string& name) {
    // O_EXCL makes the check for an existing name and the creation one step, so a file that
    // appears after the caller's own check still isn't overwritten.
    const core::UniqueFd out = open_at(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!out) {
        if (errno == EEXIST) throw Error("exists");
        throw_os_error(errno);
    }
    std::uint64_t copied = 0;
    char buf[1 << 16];
    while (true) {
        // Reading at an explicit offset starts the copy at byte 0 wherever the descriptor's own
        // position is, and leaves that position alone.
        const ssize_t n = ::pread(in, buf, sizeof buf, static_cast<off_t>(copied));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_removing(dir, name, errno);
        }
        if (n == 0) break;
        // A write may take only part of the buffer: if 65536 bytes were read and 40000 written,
        // the next round sends the remaining 25536.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                fail_removing(dir, name, errno);
            }
            done += w;
        }
        copied += static_cast<std::uint64_t>(n);
    }
    // The caller removes the source name after this returns, so the data is forced to disk first.
    if (::fsync(out.get()) != 0) fail_removing(dir, name, errno);
    struct stat st {};
    // The size is taken after copying, so a source that grew or shrank meanwhile shows up as a
    // mismatch and the partial target is removed.
    if (::fstat(in, &st) != 0) fail_removing(dir, name, errno);
    if (copied != static_cast<std::uint64_t>(st.st_size)) {
        ::unlinkat(dir, name.c_str(), 0);
        throw Error("the copy came out short");
    }
}

// The opened file `file` (named `from` in `from_dir`) moved to `name` in `to_dir`.
void move_opened(int file, int from_dir, const std::string& from, int to_dir, const std::string& name,
                 const LinkOpened& link) {
    // EEXIST is final, but a link can also fail for reasons such as two different file systems.
    // The target is then looked up without following links, and only if it can't be found is the
    // copy tried, which still refuses an existing name.
    if (link(file, to_dir, name.c_str()) != 0) {
        if (errno == EEXIST) throw Error("exists");
        struct stat st {};
        if (::fstatat(to_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) throw Error("exists");
        copy_into(file, to_dir, name);
    }
    // The source name goes only while it still is the file that was moved.
    struct stat now {};
    // If the old name is gone or now belongs to another file, the move still counts as done and
    // that name is left alone.
    if (::fstatat(from_dir, from.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, stat_of(file))) return;
    // When the old name can't be removed, the new one is taken back, so a failed move doesn't
    // leave the file in both places.
    if (::unlinkat(from_dir, from.c_str(), 0) != 0) fail_removing(to_dir, name, errno);
}

// The parent folder of an absolute path, opened without links, and the last part.
std::pair<core::UniqueFd, std::string> open_parent(const std::string& path) {
    const fs::path p(path);
    core::UniqueFd dir = core::open_folder_no_links(p.parent_path().string(), false);
    if (!dir) throw_os_error(errno);
    return {std::move(dir), p.filename().string()};
}

}  // namespace

// Only the part after the last dot counts: "a.b.PNG" passes, while "a.png.txt", "png" and "a."
// don't. A name whose only dot comes first, like ".png", has no extension here.
bool card_file_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string ext;
    for (char c : name.substr(dot + 1)) ext += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (std::string_view known : {"json", "yaml", "yml", "byaf", "png", "jpg", "jpeg", "webp"})
        if (ext == known) return true;
    return false;
}

nlohmann::ordered_json review_list_dir(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string root,
                                       std::string rel, std::string skip) {
    grants.load(db, vault);
    const core::UniqueFd base = open_granted(grants.granted_folder(root), root);
    const core::UniqueFd folder = rel.empty() ? open_below(base.get(), {}, 0, rel)
                                              : [&] {
                                                    const auto parts = inside_parts(rel);
                                                    return open_below(base.get(), parts, parts.size(), rel);
                                                }();
    // The folder to leave out (the destination inside the source), told by its identity.
    struct stat skipped {};
    // stat follows links, so `skip` may be given through one and still match the real folder's
    // entry. A `skip` that can't be read or isn't a folder just turns the exclusion off.
    const bool skipping = !skip.empty() && ::stat(skip.c_str(), &skipped) == 0 && S_ISDIR(skipped.st_mode);

    // Results carry `rel` in front, so with `rel` "a/b" the folder "c" comes back as "a/b/c" and
    // can be passed in again as the next `rel`.
    const std::string prefix = rel.empty() ? "" : rel + "/";
    std::vector<std::string> dirs, files;
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
    // duplicate and `folder` keeps its own. If fdopendir fails, the duplicate is still ours to
    // close.
    const int listed = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    DIR* d = listed < 0 ? nullptr : ::fdopendir(listed);
    if (d == nullptr) {
        const int code = errno;
        if (listed >= 0) ::close(listed);
        throw_os_error(code);
    }
    errno = 0;
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // Links are neither listed nor followed.
        if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (!(skipping && same_file(st, skipped))) dirs.push_back(prefix + name);
        } else if (S_ISREG(st.st_mode) && card_file_name(name)) {
            files.push_back(prefix + name);
        }
        errno = 0;
    }
    const int code = errno;
    ::closedir(d);
    if (code != 0) throw_os_error(code);
    std::sort(dirs.begin(), dirs.end());
    std::sort(files.begin(), files.end());
    nlohmann::ordered_json out;
    out["dirs"] = dirs;
    out["files"] = files;
    return out;
}

std::string review_move(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string root, std::string rel,
                        std::string dest, std::string reason, std::string name) {
    if (std::find(kReasons.begin(), kReasons.end(), reason) == kReasons.end())
        throw Error("Not a review folder: " + reason);
    // The name must be a single path part. A NUL is refused because the system calls take C
    // strings and would silently use only the text before it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw Error("Not a file name: " + name);
    grants.load(db, vault);
    const std::string real_root = grants.granted_folder(root);
    const std::string real_dest = grants.granted_folder(dest);
    const core::UniqueFd base = open_granted(real_root, root);
    const auto parts = inside_parts(rel);
    if (parts.empty()) throw Error("Not a file: " + rel);
    const core::UniqueFd parent = open_below(base.get(), parts, parts.size() - 1, rel);
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the type check that
    // follows then rejects it. ELOOP means the last part is a link, which is reported as not a
    // file.
    const core::UniqueFd file = open_at(parent.get(), parts.back(), O_RDONLY | O_NONBLOCK);
    if (!file && errno != ELOOP) throw_os_error(errno);
    if (!file || !S_ISREG(stat_of(file.get()).st_mode)) throw Error("Not a file: " + rel);

    const core::UniqueFd destination = open_granted(real_dest, dest);
    // Compared by identity rather than by path, so a differently spelled path to the same folder
    // is caught too.
    if (same_file(stat_of(destination.get()), stat_of(base.get())))
        throw Error("The destination can't be the folder being reviewed.");
    // An existing reason folder is reused. EEXIST also covers a plain file or a link of that name,
    // which the open below refuses.
    if (::mkdirat(destination.get(), reason.c_str(), 0755) != 0 && errno != EEXIST) throw_os_error(errno);
    const core::UniqueFd folder = open_at(destination.get(), reason, O_RDONLY | O_DIRECTORY);
    if (!folder) throw_os_error(errno);
    move_opened(file.get(), parent.get(), parts.back(), folder.get(), name, link_opened);
    // The result is built on `dest` as the caller wrote it, not on the resolved folder: "/out" and
    // "/out/" both give "/out/blank/x.png".
    std::string shown = dest;
    if (shown.empty() || shown.back() != '/') shown += '/';
    return shown + reason + "/" + name;
}

// The /proc entry is a link to the open file, so AT_SYMLINK_FOLLOW is needed to link the file
// itself and not that entry.
int link_opened(int fd, int dir, const char* name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), dir, name, AT_SYMLINK_FOLLOW);
}

// Shares move_opened with review_move but takes the link step from the caller, so a `link` that
// fails leads into the copy path even where hard links work.
void review_move_file(const std::string& source, const std::string& target, const LinkOpened& link) {
    const auto [from_dir, from] = open_parent(source);
    const auto [to_dir, to] = open_parent(target);
    const core::UniqueFd file = open_at(from_dir.get(), from, O_RDONLY | O_NONBLOCK);
    if (!file) throw_os_error(errno);
    if (!S_ISREG(stat_of(file.get()).st_mode)) throw Error("Not a file: " + source);
    move_opened(file.get(), from_dir.get(), from, to_dir.get(), to, link);
}

void review_append(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string dest, std::string line) {
    // The state file holds one record per line, so a break inside `line` would split it into two.
    if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos)
        throw Error("A state line can't hold a line break.");
    grants.load(db, vault);
    const core::UniqueFd folder = open_granted(grants.granted_folder(dest), dest);
    // O_APPEND puts each write at the current end of the file, even if something else has appended
    // since the open. O_NONBLOCK makes a named pipe without a reader fail instead of hanging.
    const core::UniqueFd fd =
        open_at(folder.get(), std::string(kStateFile), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, 0644);
    if (!fd) throw_os_error(errno);
    if (!S_ISREG(stat_of(fd.get()).st_mode)) throw Error(std::string(kStateFile) + ": not a regular file");
    line += '\n';
    // The newline is already in the buffer, so record and terminator normally go out in one write;
    // the loop only finishes a partial one.
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace ovik::storage
