/*
 * Reads the device file whole, changes an entry in memory and writes the whole file back.
 * device_file_read and device_file_write take no lock themselves, so the functions that take a
 * DeviceFiles lock its mutex around the pair. A read gives an empty object for a refused read as
 * well as for a missing file, so the write looks at the file again before replacing it. Seqs are
 * reserved on disk before they are handed out from memory, so a crash can skip seqs but not repeat
 * them. device_slot_move and device_slot_claim drop the cached counters they affect, and the next
 * use loads them afresh.
 */
#include "sync/devices/device_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/atomic_write.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/hex.hpp"
#include "core/json_strict.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "core/unicode_text.hpp"

namespace ovik::sync {

namespace {

// Far above any real file; a larger one counts as damaged.
constexpr std::size_t kDeviceFileLimit = 4 << 20;
constexpr int kDeviceFileDepth = 32;
// Reserved beyond the seq that is needed now: with 1 needed, the file gets 1 + 63 = 64, so one
// write covers 64 seqs.
constexpr std::uint64_t kSeqReserve = 63;

// Damaged: present but not a readable object. Unreadable: the system refused the read, so
// the file may be sound and must not be written over.
enum class FileState { Missing, Good, Damaged, Unreadable };

// `out` starts as an empty object and is replaced only for Good, so a caller may ignore the state
// and still search it. `code` receives the raw read result, from which device_file_write makes its
// error text.
FileState file_read_state(const std::string& path, nlohmann::json& out, int* code = nullptr) {
    out = nlohmann::json::object();
    std::vector<std::uint8_t> bytes;
    const int rc = core::read_small_file_errno(path, bytes, kDeviceFileLimit);
    if (code) *code = rc;
    if (rc == ENOENT || rc == ENOTDIR) return FileState::Missing;
    if (rc == core::kNotRegularFile || rc == core::kFileTooLarge) return FileState::Damaged;
    if (rc != 0) return FileState::Unreadable;
    auto doc = core::json_read_strict_or_discarded(core::json_text(bytes), core::JsonRepeats::Refuse, kDeviceFileDepth);
    if (doc.is_discarded() || !doc.is_object()) return FileState::Damaged;
    out = std::move(doc);
    return FileState::Good;
}

std::string device_file_path(const std::filesystem::path& app_data) { return (app_data / kDeviceFileName).string(); }

// Anything but a string of exactly 32 characters counts as no id. Top-level members that are not
// slots can pass through here too, hence the check for an object first.
std::optional<std::string> stored_slot_id(const nlohmann::json& file, const std::string& slot) {
    const auto it = file.find(slot);
    if (it == file.end() || !it->is_object()) return std::nullopt;
    const auto id = it->find("id");
    if (id == it->end() || !id->is_string() || id->get_ref<const std::string&>().size() != 32) return std::nullopt;
    return id->get<std::string>();
}

// Two spellings of one path, such as "a/./b" and "a/b", must share one counter; with two counters
// the same seq could be handed out twice. The normalising is done on the text alone.
std::string seq_counter_file(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

}  // namespace

std::string device_slot(std::string_view folder) {
    std::string text(folder);
    // "C:\Data\Lib\" and "c:/data/lib" come out as the same text and so as the same slot.
    for (char& c : text)
        if (c == '\\') c = '/';
    while (!text.empty() && text.back() == '/') text.pop_back();
    std::string input("qel-sync/v1/slot");
    // Appended separately because a zero inside the literal would end the string there.
    input.push_back('\0');
    input += core::unicode_lower(text);
    return core::bytes_sha256_hex(core::as_bytes(input)).substr(0, 16);
}

nlohmann::json device_file_read(const std::string& path) {
    nlohmann::json out;
    (void)file_read_state(path, out);
    return out;
}

void device_file_write(const std::string& path, const nlohmann::json& object) {
    const std::filesystem::path target(path);
    std::error_code ec;
    // A bare file name has no parent, and there is then no folder to create.
    if (target.has_parent_path()) {
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec) throw Error(os_error_text(ec));
    }
    nlohmann::json current;
    int code = 0;
    // The state is taken from the file as it is now, not from the caller's earlier read: that read
    // may have come back empty only because the system refused it, and writing then would wipe
    // sound ids.
    const FileState state = file_read_state(path, current, &code);
    if (state == FileState::Unreadable) throw Error(core::read_error_text(code));
    if (state == FileState::Damaged && std::rename(path.c_str(), (path + ".damaged").c_str()) != 0)
        throw Error(os_error_text(errno));
    core::write_atomic(path, object.dump(2), 0600);
}

DeviceIdentity device_file_load(DeviceFiles& files, const std::filesystem::path& app_data, std::string_view folder) {
    std::lock_guard lock(files.mutex);
    // The id stays empty until one is found or a new one has been stored.
    DeviceIdentity identity{{}, device_file_path(app_data), device_slot(folder)};
    nlohmann::json file = device_file_read(identity.file);
    if (auto id = stored_slot_id(file, identity.slot)) {
        identity.id = std::move(*id);
        return identity;
    }
    // 16 bytes give the 32 hex characters that stored_slot_id asks for.
    std::uint8_t raw[16];
    core::random_bytes(raw);
    const std::string id = core::hex(raw);
    // Seq 0 means none is reserved, so the first seq handed out is 1.
    file[identity.slot] = {{"id", id}, {"seq", 0}};
    // Written before the id is returned: if this throws, no caller has used an id that the next
    // start would not find.
    device_file_write(identity.file, file);
    identity.id = id;
    return identity;
}

DeviceIdentity open_vault_identity(DeviceFiles& files, const std::filesystem::path& app_data, std::string_view folder) {
    DeviceIdentity identity = device_file_load(files, app_data, folder);
    // Taken only after device_file_load has returned, because that function locks the same
    // non-recursive mutex. A folder recorded earlier is kept.
    std::lock_guard lock(files.mutex);
    if (!files.app_data) files.app_data = app_data;
    return identity;
}

std::optional<DeviceIdentity> this_device_id(DeviceFiles& files, const std::optional<std::string>& folder) {
    std::optional<std::filesystem::path> app_data;
    {
        // The folder is copied out and the lock released before device_file_load takes it again.
        // That call may also create and store an identity, so this lookup can write the file.
        std::lock_guard lock(files.mutex);
        app_data = files.app_data;
    }
    if (!app_data || !folder) return std::nullopt;
    try {
        return device_file_load(files, *app_data, *folder);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A pure lookup: unlike device_file_load it never makes an id for a folder without one.
std::optional<std::string> device_slot_id(DeviceFiles& files, const std::filesystem::path& app_data, std::string_view folder) {
    std::lock_guard lock(files.mutex);
    return stored_slot_id(device_file_read(device_file_path(app_data)), device_slot(folder));
}

// False means the source had no entry and nothing was written. An entry already at the destination
// is replaced.
bool device_slot_move(DeviceFiles& files, const std::filesystem::path& app_data, std::string_view from, std::string_view to) {
    std::lock_guard lock(files.mutex);
    const std::string path = device_file_path(app_data);
    const std::string from_slot = device_slot(from);
    const std::string to_slot = device_slot(to);
    nlohmann::json file = device_file_read(path);
    const auto it = file.find(from_slot);
    if (it == file.end()) return false;
    nlohmann::json entry = std::move(*it);
    // Erased before the insert: when both folders map to the same slot, the other order would
    // delete the entry just stored.
    file.erase(from_slot);
    file[to_slot] = std::move(entry);
    device_file_write(path, file);
    const std::string key = seq_counter_file(path);
    // Both cached counters describe entries that have moved or gone. The next use starts above the
    // stored seq: with 64 stored and 10 next in memory, it goes on at 65.
    files.counters.erase({key, from_slot});
    files.counters.erase({key, to_slot});
    return true;
}

DeviceIdentity device_slot_claim(DeviceFiles& files, const std::filesystem::path& app_data, std::string_view folder,
                                 const std::string& id) {
    std::lock_guard lock(files.mutex);
    DeviceIdentity identity{id, device_file_path(app_data), device_slot(folder)};
    nlohmann::json file = device_file_read(identity.file);
    if (stored_slot_id(file, identity.slot) == id) return identity;
    std::uint64_t seq = 0;
    for (const auto& [slot, entry] : file.items()) {
        // Counts the folder's own entry and every entry stored under `id`. With seqs 64 and 192
        // among them, 192 is kept and the next seq is 193.
        if (slot != identity.slot && stored_slot_id(file, slot) != id) continue;
        const auto stored = entry.find("seq");
        if (stored != entry.end() && stored->is_number_unsigned()) seq = std::max(seq, stored->get<std::uint64_t>());
    }
    nlohmann::json& entry = file[identity.slot];
    if (!entry.is_object()) entry = nlohmann::json::object();
    entry["id"] = id;
    entry["seq"] = seq;
    device_file_write(identity.file, file);
    // A counter cached for the folder's former id would otherwise go on below the new start.
    files.counters.erase({seq_counter_file(identity.file), identity.slot});
    return identity;
}

void device_file_set(DeviceFiles& files, const std::filesystem::path& app_data, const std::string& key,
                     const nlohmann::json& value) {
    std::lock_guard lock(files.mutex);
    const std::string path = device_file_path(app_data);
    nlohmann::json file = device_file_read(path);
    if (value.is_null())
        file.erase(key);
    else
        file[key] = value;
    device_file_write(path, file);
}

nlohmann::json device_file_get(DeviceFiles& files, const std::filesystem::path& app_data, const std::string& name) {
    std::lock_guard lock(files.mutex);
    const nlohmann::json file = device_file_read(device_file_path(app_data));
    const auto it = file.find(name);
    return it == file.end() ? nlohmann::json() : *it;
}

namespace {

// The identity's counter, read from the file the first time; the caller holds the lock.
DeviceFiles::Counter& seq_counter(DeviceFiles& files, const DeviceIdentity& identity) {
    const std::pair<std::string, std::string> key{seq_counter_file(identity.file), identity.slot};
    auto it = files.counters.find(key);
    if (it == files.counters.end()) {
        const nlohmann::json file = device_file_read(identity.file);
        std::uint64_t stored = 0;
        const auto entry = file.find(identity.slot);
        if (entry != file.end() && entry->is_object()) {
            const auto seq = entry->find("seq");
            if (seq != entry->end() && seq->is_number_unsigned()) stored = seq->get<std::uint64_t>();
        }
        // Everything up to the stored seq may have been used by an earlier run, so counting starts
        // one above it: 64 stored gives next 65 and limit 64, which forces a reservation first.
        // References into a std::map stay valid when other entries are added, so the returned one
        // holds until its own entry is erased.
        it = files.counters.emplace(key, DeviceFiles::Counter{stored + 1, stored}).first;
    }
    return it->second;
}

// Reserves the seqs up to `limit` in the file; the caller holds the lock.
void seq_reserve_to(const DeviceIdentity& identity, DeviceFiles::Counter& counter, std::uint64_t limit) {
    // Read again rather than cached, so that secrets and other slots written since are kept.
    nlohmann::json file = device_file_read(identity.file);
    nlohmann::json& entry = file[identity.slot];
    // An entry that is not an object is replaced by one holding the id and the seq.
    if (!entry.is_object()) entry = nlohmann::json::object();
    entry["id"] = identity.id;
    entry["seq"] = limit;
    device_file_write(identity.file, file);
    // Raised only after the write succeeded; a throw leaves the counter as it was.
    counter.limit = limit;
}

}  // namespace

std::uint64_t record_seq_next(DeviceFiles& files, const DeviceIdentity& identity) {
    std::lock_guard lock(files.mutex);
    DeviceFiles::Counter& counter = seq_counter(files, identity);
    // With next 65 and limit 64 the file is set to 128, and 65 to 128 then go out without a write.
    if (counter.next > counter.limit) seq_reserve_to(identity, counter, counter.next + kSeqReserve);
    return counter.next++;
}

bool record_seq_reserve(DeviceFiles& files, const DeviceIdentity& identity, std::uint64_t count) {
    std::lock_guard lock(files.mutex);
    try {
        DeviceFiles::Counter& counter = seq_counter(files, identity);
        // The last seq needed is next + count - 1: with next 60, limit 64 and count 10 that is 69,
        // so the file is set to 69 + 63 = 132. A count of 0 only loads the counter.
        if (count > 0 && counter.next + count - 1 > counter.limit)
            seq_reserve_to(identity, counter, counter.next + count - 1 + kSeqReserve);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::uint64_t> record_seq_reserved(DeviceFiles& files, const DeviceIdentity& identity) {
    std::unique_lock lock(files.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    const auto it = files.counters.find({seq_counter_file(identity.file), identity.slot});
    // A counter not loaded yet, or used up, would need the file, so the answer is none.
    if (it == files.counters.end() || it->second.next > it->second.limit) return std::nullopt;
    return it->second.next++;
}

}  // namespace ovik::sync
