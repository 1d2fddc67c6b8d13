#include "db/data_root.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/path_facts.hpp"
#include "core/utf8.hpp"

namespace ovik::db {
namespace {

constexpr const char* kClaimedByOther =
    "This folder is already used by another Qel Vevu account on this device. Choose a different data folder for "
    "this account.";

// Pointer and marker files hold one path or one account id.
constexpr std::size_t kSmallTextMaxBytes = 16 * 1024;

// The file as UTF-8 text: 0 and the text, or the failure code of core::read_small_file_errno
// (EILSEQ for content that is not UTF-8).
int read_text(const std::string& path, std::string& out) {
    std::vector<std::uint8_t> bytes;
    if (const int err = core::read_small_file_errno(path, bytes, kSmallTextMaxBytes)) return err;
    out.assign(bytes.begin(), bytes.end());
    return core::valid_utf8(out) ? 0 : EILSEQ;
}

std::string read_failure_text(int err) {
    return err == EILSEQ ? std::string("stream did not contain valid UTF-8") : core::read_error_text(err);
}

// Paths inside a data root are the root's text, a forward slash and the name.
std::string marker_path(const std::string& root) { return root + "/" + kRootMarkerName; }

}  // namespace

std::string DataRoot::get() const {
    std::lock_guard lock(mutex_);
    if (!path_) throw Error("data root is not set");
    return *path_;
}

std::optional<std::string> DataRoot::peek() const {
    std::lock_guard lock(mutex_);
    return path_;
}

void DataRoot::set(std::string path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
}

std::string data_dir_get(const std::string& pointer_path) {
    std::string text;
    if (read_text(pointer_path, text) != 0) return "";
    return std::string(core::trim_unicode_space(text));
}

void data_dir_set(const std::string& pointer_path, const std::string& dir) {
    const std::filesystem::path parent = std::filesystem::path(pointer_path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) throw_os_error(ec);
    }
    core::write_atomic(pointer_path, dir);
}

void data_pointer_check(const std::string& pointer_path, const std::string& app_folder) {
    namespace fs = std::filesystem;
    const fs::path pointer(pointer_path);
    const std::string name = pointer.filename().string();
    const bool named = name == "ovik-data-dir.txt" ||
                       (name.starts_with("ovik-data-dir-") && name.ends_with(".txt") &&
                        name.size() > std::string_view("ovik-data-dir-.txt").size() &&
                        name.find_first_of(std::string_view("\\:\0", 3)) == std::string::npos);
    if (!pointer.is_absolute() || !named) throw Error(std::string(kNotAPointerFile));
    std::error_code e1, e2;
    const fs::path folder = fs::weakly_canonical(pointer.parent_path(), e1);
    const fs::path app = fs::weakly_canonical(fs::path(app_folder), e2);
    // Both with one trailing separator, as "a/b/.." normalises to "a/".
    if (e1 || e2 || (folder / "").lexically_normal() != (app / "").lexically_normal())
        throw Error(std::string(kNotAPointerFile));
}

bool path_exists(const std::string& path) { return core::path_exists(path); }

void claim_data_root(const std::string& root, const std::string& account_id) {
    // (An empty root fails below with the system's text, as the folder cannot be made.)
    if (!root.empty() && !core::absolute_path(root)) throw Error(std::string(kNotAbsolute));
    const std::string marker = marker_path(root);
    std::string text;
    const int err = read_text(marker, text);
    if (err == ENOENT) {
        std::error_code ec;
        std::filesystem::create_directories(root, ec);
        if (ec) throw_os_error(ec);
        // Atomic, so a crash mid-write never leaves an empty marker that reads as "nobody's".
        core::write_atomic(marker, account_id);
        return;
    }
    if (err != 0) throw Error(read_failure_text(err));

    const std::string_view owner = core::trim_unicode_space(text);
    if (owner.empty() || owner == account_id) return;
    throw Error(kClaimedByOther);
}

void release_data_root(const std::string& root, const std::string& account_id) {
    if (!core::absolute_path(root)) throw Error(std::string(kNotAbsolute));
    const std::string marker = marker_path(root);
    std::string text;
    if (read_text(marker, text) != 0) return;  // nothing to release

    // Both sides trimmed here (a claim compares the id as sent).
    if (core::trim_unicode_space(text) != core::trim_unicode_space(account_id)) return;
    if (::unlink(marker.c_str()) != 0) throw_os_error(errno);
}

}  // namespace ovik::db
