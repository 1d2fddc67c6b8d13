#include "sync/transport/folder_mailbox.hpp"

#include <system_error>

#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"

namespace ovik::sync {

namespace {

void name_check(std::string_view name) {
    if (!mailbox_name_ok(name)) throw Error(kNotMailboxName);
}

std::string record_file_name(std::string_view device, std::uint64_t seq) {
    return std::string(device) + "-" + std::to_string(seq) + ".rec";
}

}  // namespace

bool mailbox_name_ok(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::filesystem::path FolderMailbox::box_dir(const std::string& box) const {
    name_check(box);
    return dir_ / box;
}

std::string FolderMailbox::address_box(const vault::Vault& vault, const BoxSpec& box) {
    if (box.purpose != BoxPurpose::Join && !box.keys) throw Error("a group box needs the group's keys");
    std::string id = box.purpose == BoxPurpose::Join ? join_folder_box(vault) : folder_box_name(vault, *box.keys, box.purpose);
    groups_.serve(vault, id, box);
    return id;
}

std::optional<core::Key> FolderMailbox::del_key(const vault::Vault&, const SyncGroupKeys&) { return std::nullopt; }

void FolderMailbox::post(const std::string& box, const SyncRecord& record, const std::optional<core::Sha256Digest>&) {
    const auto at = box_dir(box);
    name_check(record.device);
    std::error_code ec;
    std::filesystem::create_directories(at, ec);
    if (ec) throw Error(os_error_text(ec));
    const core::Bytes frame = mailbox_frame(record);
    core::write_atomic((at / record_file_name(record.device, record.seq)).string(), frame);
}

std::vector<SyncRecord> FolderMailbox::list(const std::string& box) {
    const auto at = box_dir(box);
    std::vector<SyncRecord> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(at, ec);
    if (ec) return out;
    std::vector<std::uint8_t> bytes;
    for (const std::filesystem::directory_iterator end; it != end;) {
        const auto path = it->path();
        it.increment(ec);
        if (path.extension() != ".rec") continue;
        // Not followed through a link and never blocking on a FIFO; a file larger than any
        // record is not read at all.
        if (core::read_small_file_errno(path.string(), bytes, kFolderRecordMax) == 0) {
            try {
                out.push_back(record_header_read(bytes));
            } catch (const Error&) {
                // Not a record: a foreign or damaged file.
            }
        }
        if (ec) break;
    }
    groups_.supply(box, out);
    return out;
}

std::vector<SyncRecord> FolderMailbox::read_new(const std::string& box) { return list(box); }

std::optional<std::size_t> FolderMailbox::record_limit() const { return std::nullopt; }

void FolderMailbox::publish_endpoint(std::string_view) {}

void FolderMailbox::take_down(const std::string& box, std::string_view device, std::uint64_t seq,
                              const std::optional<core::Key>&) {
    const auto at = box_dir(box);
    name_check(device);
    std::error_code ec;
    std::filesystem::remove(at / record_file_name(device, seq), ec);
    if (ec) throw Error(os_error_text(ec));
}

}  // namespace ovik::sync
