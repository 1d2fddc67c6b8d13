/*
 * Implements a mailbox as files in a folder: a box is a folder below root_ and below_, and a
 * record is one .rec file in it. Posting, listing and taking down check the names they are given,
 * reach the box through box_open and then work relative to that descriptor. Listed records also
 * pass through groups_, to which address_box announces each box it names.
 */
#include "sync/transport/folder_mailbox.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/open_no_links.hpp"

namespace ovik::sync {

namespace {

void name_check(std::string_view name) {
    if (!mailbox_name_ok(name)) throw Error(kNotMailboxName);
}

// The number has no hyphen, so the last one separates the parts: device "ab-3" with 7 gives
// "ab-3-7.rec", and different pairs give different names. The longest is 128 + 1 + 20 + 4 = 153
// bytes.
std::string record_file_name(std::string_view device, std::uint64_t seq) {
    return std::string(device) + "-" + std::to_string(seq) + ".rec";
}

}  // namespace

// With neither dot nor slash allowed, a name cannot be ".." or reach into another folder. The
// explicit ranges keep the test independent of the locale.
bool mailbox_name_ok(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::filesystem::path FolderMailbox::dir() const {
    std::filesystem::path out = root_;
    for (const auto& name : below_) out /= name;
    return out;
}

core::UniqueFd FolderMailbox::box_open(const std::string& box, bool create) const {
    name_check(box);
    if (create && make_root_) {
        std::error_code ec;
        // The error is not examined here because a root that could not be made fails to open just
        // below.
        std::filesystem::create_directories(root_, ec);
    }
    int fd;
    do {
        fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    const core::UniqueFd root(fd);
    if (!root) return {};
    std::vector<std::string> names = below_;
    names.push_back(box);
    return core::open_folder_below(root.get(), names, create);
}

std::string FolderMailbox::address_box(const vault::Vault& vault, const BoxSpec& box) {
    // A join box is named from the vault alone; for the other purposes this check guards the
    // dereference of keys below.
    if (box.purpose != BoxPurpose::Join && !box.keys) throw Error("a group box needs the group's keys");
    std::string id = box.purpose == BoxPurpose::Join ? join_folder_box(vault) : folder_box_name(vault, *box.keys, box.purpose);
    groups_.serve(vault, id, box);
    return id;
}

std::optional<core::Key> FolderMailbox::del_key(const vault::Vault&, const SyncGroupKeys&) { return std::nullopt; }

void FolderMailbox::post(const std::string& box, const SyncRecord& record, const std::optional<core::Sha256Digest>&) {
    name_check(box);
    name_check(record.device);
    const core::UniqueFd at = box_open(box, true);
    if (!at) throw_os_error(errno);
    const core::Bytes frame = mailbox_frame(record);
    core::write_atomic_at(at.get(), record_file_name(record.device, record.seq), frame);
}

std::vector<SyncRecord> FolderMailbox::list(const std::string& box) {
    name_check(box);
    std::vector<SyncRecord> out;
    const core::UniqueFd at = box_open(box, false);
    // A box that cannot be opened lists as empty, so reading before the first post is no error.
    if (!at) return out;
    // fdopendir takes over its descriptor and closedir closes it, so it gets a duplicate and `at`
    // remains usable for openat.
    const int listed = ::fcntl(at.get(), F_DUPFD_CLOEXEC, 0);
    DIR* d = listed < 0 ? nullptr : ::fdopendir(listed);
    if (d == nullptr) {
        if (listed >= 0) ::close(listed);
        return out;
    }
    std::vector<std::uint8_t> bytes;
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        // Only the last extension counts: "a-1.rec.tmp" is skipped, as are "." and "..".
        if (std::filesystem::path(name).extension() != ".rec") continue;
        // Not followed through a link and never blocking on a FIFO; a file larger than any
        // record is not read at all.
        int fd;
        do {
            fd = ::openat(at.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        const core::UniqueFd file(fd);
        if (file && core::read_regular_fd(file.get(), bytes, kFolderRecordMax) == 0) {
            // Caught per file, so that one unreadable record does not hide the rest of the box.
            try {
                out.push_back(record_header_read(bytes));
            } catch (const Error&) {
                // Not a record: a foreign or damaged file.
            }
        }
    }
    ::closedir(d);
    groups_.supply(box, out);
    return out;
}

// No reading position is kept: records seen before come back on each call until they are taken
// down.
std::vector<SyncRecord> FolderMailbox::read_new(const std::string& box) { return list(box); }

std::optional<std::size_t> FolderMailbox::record_limit() const { return std::nullopt; }

void FolderMailbox::publish_endpoint(std::string_view) {}

void FolderMailbox::take_down(const std::string& box, std::string_view device, std::uint64_t seq,
                              const std::optional<core::Key>&) {
    name_check(box);
    name_check(device);
    const core::UniqueFd at = box_open(box, false);
    if (!at) {
        if (errno == ENOENT) return;  // no box, so no record either
        throw_os_error(errno);
    }
    // A record already gone counts as taken down, so the call can be repeated.
    if (::unlinkat(at.get(), record_file_name(device, seq).c_str(), 0) != 0 && errno != ENOENT) throw_os_error(errno);
}

}  // namespace ovik::sync
