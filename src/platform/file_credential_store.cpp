/*
 * Keeps secrets in a JSON file, each one sealed under a key from a second file. Nothing is cached
 * between calls: get, set and remove each take the object's mutex and read the entries file
 * afresh, and set and remove then write the whole list back. The key is loaded only by get, once
 * an entry matches, and by set, which makes it on first use. A damaged entries file stops get with
 * an error, while set and remove take it as empty.
 */
#include "platform/file_credential_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/atomic_write.hpp"
#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/json_strict.hpp"
#include "core/random.hpp"
#include "core/crypto.hpp"

namespace ovik::platform {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kDamaged = "the credential store file is damaged";
constexpr const char* kKeyDamaged = "the credential store's key file is damaged";
// One text for four failures in get: no key file, bad base64, a blob the key does not open, and
// contents that do not match the names asked for.
constexpr const char* kEntryDamaged = "the credential store entry does not open";

// The two names are stored in the clear, so finding or removing an entry needs no key.
struct Entry {
    std::string service;
    std::string account;
    std::string sealed_b64;
};

// The folder (0700) with its parents; an existing one that others can enter is narrowed.
void ensure_private_folder(const fs::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    // A failure to create the parents is not checked above, as it surfaces here when mkdir fails.
    // A folder that already exists is fine.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw_os_error(errno);
    struct stat st {};
    // For example 0755 & 077 is 055, so others have access, and 0755 & 0700 leaves 0700.
    if (::stat(folder.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(folder.c_str(), st.st_mode & 0700);
}

// Nothing when the file does not exist; throws on another read failure, or on a damaged file
// when `strict`, else treats it as empty.
std::vector<Entry> read_entries(const fs::path& path, bool strict) {
    std::vector<std::uint8_t> bytes;
    if (const int err = core::read_file_errno(path.string(), bytes); err != 0) {
        if (err == ENOENT) return {};
        throw_os_error(err);
    }
    std::vector<Entry> out;
    const Json doc = core::json_read_strict_or_discarded(core::json_text(bytes), core::JsonRepeats::LaterWins);
    bool ok = doc.is_object() && doc.contains("entries") && doc["entries"].is_array();
    if (ok) {
        for (const auto& e : doc["entries"]) {
            if (!e.is_object() || !e.contains("service") || !e["service"].is_string() || !e.contains("account") ||
                !e["account"].is_string() || !e.contains("sealed") || !e["sealed"].is_string()) {
                ok = false;
                break;
            }
            out.push_back({e["service"].get<std::string>(), e["account"].get<std::string>(), e["sealed"].get<std::string>()});
        }
    }
    if (!ok) {
        // One malformed entry condemns the whole file: those read before it are dropped too, not
        // returned as a partial list.
        if (strict) throw Error(kDamaged);
        return {};
    }
    return out;
}

void write_entries(const fs::path& path, const std::vector<Entry>& entries) {
    Json list = Json::array();
    for (const auto& e : entries) list.push_back({{"service", e.service}, {"account", e.account}, {"sealed", e.sealed_b64}});
    const Json doc = {{"v", 1}, {"entries", std::move(list)}};
    core::write_atomic(path.string(), doc.dump(), 0600);
}

// The sealing key; made when `create` and there is none yet.
std::optional<core::Key> load_key(const fs::path& path, bool create) {
    std::vector<std::uint8_t> bytes;
    if (const int err = core::read_file_errno(path.string(), bytes); err != 0) {
        if (err != ENOENT) throw_os_error(err);
        if (!create) return std::nullopt;
        core::Key key;
        core::random_bytes(key);
        core::write_atomic(path.string(), std::span<const std::uint8_t>(key), 0600);
        return key;
    }
    if (bytes.size() != core::Key{}.size()) {
        core::wipe(bytes);
        // A key of the wrong length is an error and is not replaced, since a new key could open
        // none of the entries already sealed.
        throw Error(kKeyDamaged);
    }
    core::Key key;
    std::copy(bytes.begin(), bytes.end(), key.begin());
    core::wipe(bytes);
    return key;
}

// What is sealed: the entry's names with the secret, so an entry moved under another name
// does not open there.
std::string sealed_plaintext(const std::string& service, const std::string& account, const std::string& secret) {
    // A JSON array keeps the borders between the parts: "ab", "c" and "a", "bc" give different
    // texts, where plain joining would not. Text that is not valid UTF-8 makes dump throw, which
    // ends set before the entries file is written.
    return Json::array({service, account, secret}).dump();
}

}  // namespace

FileCredentialStore::FileCredentialStore(fs::path folder) : folder_(std::move(folder)) {}

std::optional<std::string> FileCredentialStore::get(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    const auto entries = read_entries(folder_ / kEntriesName, true);
    const Entry* found = nullptr;
    // With duplicates in the file the last one wins, as the loop runs to the end.
    for (const auto& e : entries)
        if (e.service == service && e.account == account) found = &e;
    if (found == nullptr) return std::nullopt;

    auto key = load_key(folder_ / kKeyName, false);
    if (!key) throw Error(kEntryDamaged);
    const auto sealed = core::base64_decode(found->sealed_b64);
    if (!sealed) throw Error(kEntryDamaged);
    std::vector<std::uint8_t> plain;
    try {
        plain = core::open_blob(*key, *sealed);
    } catch (const Error&) {
        core::wipe(*key);
        throw Error(kEntryDamaged);
    }
    core::wipe(*key);
    const Json doc = core::json_read_strict_or_discarded(core::json_text(plain), core::JsonRepeats::LaterWins);
    core::wipe(plain);
    // Opening proves only that the key fits; the names inside must also equal those asked for.
    if (!doc.is_array() || doc.size() != 3 || doc[0] != service || doc[1] != account || !doc[2].is_string())
        throw Error(kEntryDamaged);
    return doc[2].get<std::string>();
}

void FileCredentialStore::set(const std::string& service, const std::string& account, const std::string& secret) {
    // Held from reading to writing: otherwise two calls at once could start from the same list,
    // and the later write would lose the other's entry.
    std::lock_guard lock(mutex_);
    ensure_private_folder(folder_);
    // A damaged entries file cannot be read by anyone: it is replaced.
    auto entries = read_entries(folder_ / kEntriesName, false);
    // A new key is on disk before any entry sealed under it is written.
    auto key = load_key(folder_ / kKeyName, true);
    std::string plain = sealed_plaintext(service, account, secret);
    const auto sealed = core::seal_blob(*key, core::as_bytes(plain));
    core::wipe(plain);
    core::wipe(*key);

    // Dropping every match before appending leaves exactly one entry for the pair.
    std::erase_if(entries, [&](const Entry& e) { return e.service == service && e.account == account; });
    entries.push_back({service, account, core::base64_encode(sealed)});
    write_entries(folder_ / kEntriesName, entries);
}

bool FileCredentialStore::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    auto entries = read_entries(folder_ / kEntriesName, false);
    const auto removed = std::erase_if(entries, [&](const Entry& e) { return e.service == service && e.account == account; });
    // Nothing matched, so the file is not rewritten.
    if (removed == 0) return false;
    write_entries(folder_ / kEntriesName, entries);
    return true;
}

}  // namespace ovik::platform
