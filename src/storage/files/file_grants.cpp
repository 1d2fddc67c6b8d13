/*
 * Decides which disk paths the page may use and opens them. Dialog results come in through granted
 * as canonical paths, and load merges in the folders remembered from earlier runs. A check makes
 * the asked path canonical, refuses it if it lies in a protected folder, and then looks for a
 * matching grant; chosen_folder leaves out the middle step. The lists are shared between threads
 * under one mutex that is not recursive, so the protected folders are tested before a check takes
 * the lock.
 */
#include "storage/files/file_grants.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/json_strict.hpp"
#include "core/open_no_links.hpp"
#include "storage/settings_store.hpp"

namespace ovik::storage {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void refuse() { throw Error(std::string(kChooseInDialog)); }

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// An item chosen again moves to the end instead of appearing twice, so it counts as new when the
// oldest folders are dropped.
void add_newest(std::vector<std::string>& list, std::string item) {
    std::erase(list, item);
    list.push_back(std::move(item));
}

}  // namespace

// With only /home/u existing, "/home/u/new/a.txt" is walked up to /home/u, with "a.txt" and "new"
// set aside. /home/u is then resolved and the two are put back in reverse order.
std::optional<std::string> canonical_path(std::string_view text) {
    if (!text.starts_with('/') || text.find('\0') != std::string_view::npos) return std::nullopt;
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(std::string(text)), ec);
    if (ec) return std::nullopt;
    p = p.lexically_normal();
    // A trailing slash leaves an empty last part; dropping it makes "/a/b/" and "/a/b" the same
    // path.
    if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
    // The nearest part that exists (a link counts, even one leading nowhere), then the rest.
    fs::path head = p;
    std::vector<fs::path> rest;
    while (true) {
        const auto st = fs::symlink_status(head, ec);
        if (!ec && st.type() != fs::file_type::not_found) break;
        if (head == head.root_path() || !head.has_parent_path()) return std::nullopt;
        rest.push_back(head.filename());
        head = head.parent_path();
    }
    // This fails for a link that leads nowhere, so such a path is refused and not taken for a file
    // still to be created.
    fs::path real = fs::canonical(head, ec);
    if (ec) return std::nullopt;
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) real /= *it;
    return real.string();
}

// Compares whole path parts, so "/home/u/docs2" is not below "/home/u/docs", as a plain prefix
// test would claim.
bool path_within(std::string_view path, std::string_view folder) {
    const fs::path p{std::string(path)}, f{std::string(folder)};
    auto fi = f.begin();
    for (auto pi = p.begin(); fi != f.end(); ++fi, ++pi) {
        if (fi->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *fi) return false;
    }
    return true;
}

std::string default_export_folder() {
    if (const char* dir = std::getenv("XDG_DOWNLOAD_DIR"); dir && *dir == '/') return dir;
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/") + "/Downloads";
}

void FileGrants::set_protected(std::function<std::vector<std::string>()> roots) {
    std::lock_guard lock(mutex_);
    protected_ = std::move(roots);
}

void FileGrants::set_default_export_folder(std::string folder) {
    std::lock_guard lock(mutex_);
    default_export_ = std::move(folder);
}

void FileGrants::granted(std::string_view kind, const std::vector<std::string>& paths) {
    std::lock_guard lock(mutex_);
    for (const auto& path : paths) {
        auto real = canonical_path(path);
        // A path that cannot be resolved is skipped and the others still count. Protected folders
        // are not tested here but when a grant is used.
        if (!real) continue;
        if (kind == "open") add_newest(files_, std::move(*real));
        else if (kind == "save") add_newest(save_paths_, std::move(*real));
        else if (kind == "folder") add_newest(folders_, std::move(*real));
    }
    while (folders_.size() > kMaxFolderGrants) folders_.erase(folders_.begin());
}

void FileGrants::grant_file(std::string_view path) { granted("open", {std::string(path)}); }

void FileGrants::load(db::Db& db, const vault::Vault& vault) {
    {
        std::lock_guard lock(mutex_);
        if (loaded_) return;
    }
    std::vector<std::string> stored;
    try {
        // Read without holding the mutex, so other checks are not held up by the database.
        const auto text = settings_read(db, vault, kFileGrantsKey);
        if (text) {
            const auto doc = core::json_read_strict_or_discarded(*text, core::JsonRepeats::LaterWins);
            if (doc.is_array())
                for (const auto& item : doc)
                    if (item.is_string()) stored.push_back(item.get<std::string>());
        }
    } catch (const std::exception&) {
        return;  // no database or no key yet: tried again at the next check
    }
    std::lock_guard lock(mutex_);
    // Another thread may have finished the same load in the meantime; merging twice is avoided by
    // looking again.
    if (loaded_) return;
    // Set also when the setting is absent or is not a list, which counts as having no stored
    // grants.
    loaded_ = true;
    // Stored ones are older than any granted this run.
    std::vector<std::string> merged;
    // Stored A, B and this run's B, C become A, B, C. The trim below takes from the front, so the
    // oldest stored folders go first.
    for (auto& s : stored)
        if (!contains(folders_, s) && !contains(merged, s)) merged.push_back(std::move(s));
    merged.insert(merged.end(), folders_.begin(), folders_.end());
    folders_ = std::move(merged);
    while (folders_.size() > kMaxFolderGrants) folders_.erase(folders_.begin());
}

void FileGrants::store(db::Db& db, const vault::Vault& vault) {
    // The whole list is written at once, so without this merge the folders of earlier runs would
    // be missing from it.
    load(db, vault);
    const nlohmann::json list = folders();
    settings_write(db, vault, kFileGrantsKey, list.dump());
}

std::vector<std::string> FileGrants::folders() const {
    std::lock_guard lock(mutex_);
    return folders_;
}

std::vector<std::string> FileGrants::protected_roots() const {
    std::function<std::vector<std::string>()> roots;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock but called after its release, so the callback may use this object
        // without a deadlock.
        roots = protected_;
    }
    std::vector<std::string> out;
    if (roots)
        for (const auto& root : roots())
            if (auto r = canonical_path(root)) out.push_back(std::move(*r));
    return out;
}

// Must be called without mutex_ held, because protected_roots takes it.
std::string FileGrants::checked(std::string_view path) const {
    auto real = canonical_path(path);
    if (!real) refuse();
    for (const auto& root : protected_roots())
        if (path_within(*real, root)) refuse();
    return *real;
}

// A file with one name cannot be another name's file; one with more is compared with the files
// directly in each protected folder (the database, its journals, the account and pointer files).
namespace {

// Whether the file `st` names lies anywhere below `root` under another name. A hard link
// cannot leave its file system, so only the parts of `root` on the file's device are walked.
bool holds_file(const std::string& root, const struct stat& st) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat other {};
        // lstat describes a symbolic link itself, not its target. An entry that vanished during
        // the walk is passed over.
        if (::lstat(it->path().c_str(), &other) != 0) continue;
        if (S_ISDIR(other.st_mode)) {
            if (other.st_dev != st.st_dev) it.disable_recursion_pending();
            continue;
        }
        // Inode numbers repeat across file systems, so only device and inode together identify a
        // file.
        if (other.st_dev == st.st_dev && other.st_ino == st.st_ino) return true;
    }
    return false;
}

}  // namespace

bool FileGrants::links_protected_file(int fd) const {
    struct stat st {};
    // A file that cannot be examined is treated as linked, which makes open_readable refuse it.
    if (::fstat(fd, &st) != 0) return true;
    if (st.st_nlink <= 1) return false;
    const auto roots = protected_roots();
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) { return holds_file(root, st); });
}

// Reads folders_ without locking; the caller must hold mutex_.
bool FileGrants::below_folder_grant(const std::string& path) const {
    return std::any_of(folders_.begin(), folders_.end(), [&](const auto& f) { return path_within(path, f); });
}

std::string FileGrants::readable(std::string_view path) const {
    std::string real = checked(path);
    std::lock_guard lock(mutex_);
    // A save-dialog path is readable too, so the page can read back what it saved there.
    if (contains(files_, real) || contains(save_paths_, real) || below_folder_grant(real)) return real;
    refuse();
}

OpenedFile FileGrants::open_readable(std::string_view path) const {
    const std::string real = readable(path);
    OpenedFile out;
    out.fd = core::open_no_links(real, O_RDONLY | O_NONBLOCK);
    if (!out.fd) {
        out.error = errno;
        return out;
    }
    struct stat st {};
    if (::fstat(out.fd.get(), &st) != 0) {
        out.error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        out.error = S_ISDIR(st.st_mode) ? EISDIR : core::kNotRegularFile;
    } else if (links_protected_file(out.fd.get())) {
        refuse();
    }
    // The caller gets either a descriptor or an error, never both.
    if (out.error) out.fd.reset();
    return out;
}

core::UniqueFd FileGrants::open_folder(const std::string& real, bool create) {
    core::UniqueFd fd = core::open_folder_no_links(real, create);
    if (!fd) throw_os_error(errno);
    return fd;
}

std::string FileGrants::save_target(std::string_view path) const {
    std::string real = checked(path);
    std::lock_guard lock(mutex_);
    if (contains(save_paths_, real)) return real;
    const fs::path p(real);
    // The one file name a folder grant lets the page save. The parent may lie at any depth: a
    // grant for /cards covers /cards/x/qel-review-report.csv but not /cards/x/notes.txt.
    if (p.filename() == "qel-review-report.csv" && below_folder_grant(p.parent_path().string())) return real;
    refuse();
}

std::string FileGrants::export_folder(std::string_view dir) const {
    std::string real = checked(dir);
    std::string fallback;
    {
        std::lock_guard lock(mutex_);
        if (below_folder_grant(real)) return real;
        fallback = default_export_.empty() ? default_export_folder() : default_export_;
    }
    // The default folder is resolved on each call, so a link in it is followed the same way as in
    // the asked path. It counts for exports only; readable does not consult it.
    if (auto d = canonical_path(fallback); d && path_within(real, *d)) return real;
    refuse();
}

std::string FileGrants::chosen_folder(std::string_view dir) const {
    auto real = canonical_path(dir);
    if (!real) refuse();
    std::lock_guard lock(mutex_);
    if (below_folder_grant(*real)) return *real;
    refuse();
}

std::string FileGrants::granted_folder(std::string_view dir) const {
    std::string real = checked(dir);
    std::lock_guard lock(mutex_);
    if (below_folder_grant(real)) return real;
    refuse();
}

}  // namespace ovik::storage
