/*
 * Carries out a takeover on disk, reading from the marker in each folder how far an earlier run
 * came. The forward path is takeover_swap, then takeover_accounts, then takeover_cleanup, and the
 * caller records phase "commit" between the first two. takeover_undo is the way back and declines
 * once that phase is recorded. Both paths remove the journal last, so a stop before that leaves
 * the run for the next start to pick up.
 */
#include "sync/takeover/steps.hpp"

#include <unistd.h>

#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/export_command.hpp"
#include "core/atomic_write.hpp"
#include "core/durable_step.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/json_strict.hpp"
#include "core/path_facts.hpp"
#include "core/utf8.hpp"
#include "db/data_root.hpp"
#include "sync/takeover/plan_check.hpp"
#include "vault/account_name.hpp"
#include "vault/credential_copy.hpp"

namespace fs = std::filesystem;

namespace ovik::sync {
namespace {

constexpr const char* kMarkerName = ".qelchat-vault";
constexpr std::size_t kMarkerMaxBytes = 16 * 1024;
constexpr std::size_t kRegistryMaxBytes = 16 * 1024 * 1024;
constexpr const char* kListUnreadable = "the account list could not be read";
constexpr const char* kNotListed = "this account is not in the account list";

// The result of unlink is ignored because a repeated undo or cleanup finds some of its files
// already gone.
void remove_quietly(const std::string& path) {
    if (!path.empty()) ::unlink(path.c_str());
}

// Three outcomes: a file that cannot be read throws, with the system's reason if system_text is
// set; one that reads but is not strict JSON gives nothing; otherwise the document, its keys in
// their stored order so that a rewrite keeps them.
std::optional<nlohmann::ordered_json> registry_parse(const std::string& path, bool system_text) {
    std::vector<std::uint8_t> bytes;
    if (const int err = core::read_small_file_errno(path, bytes, kRegistryMaxBytes); err != 0) {
        if (system_text) throw Error(core::read_error_text(err));
        throw Error(kListUnreadable);
    }
    try {
        return core::json_read_strict_ordered(core::json_text(bytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Expects an array. Entries of another shape are passed over, so a numeric id 7 does not match
// "7".
bool registry_has(const nlohmann::ordered_json& accounts, const std::string& id) {
    for (const auto& entry : accounts)
        if (entry.is_object())
            if (auto it = entry.find("id"); it != entry.end() && it->is_string() && it->get<std::string>() == id) return true;
    return false;
}

// Milliseconds cut down to a full second: 1700000000987 becomes 1700000000000.
std::int64_t now_whole_seconds_ms() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() * 1000;
}

// The folder's content first and its marker last, so a stop part-way leaves a folder that the
// next undo still recognises as the synced library's.
void remove_marked_library(const std::string& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == kMarkerName) continue;
        fs::remove_all(it->path(), ec);
        if (ec) throw Error(ec.message());
    }
    // A folder that fails to open or to advance also ends the loop, and without this check the
    // marker would go while content remains.
    if (ec) throw Error(ec.message());
    core::durable_step("remove marker");
    fs::remove(fs::path(folder) / kMarkerName, ec);
    if (ec) throw Error(ec.message());
    fs::remove(folder, ec);
    if (ec) throw Error(ec.message());
    core::fsync_folder(fs::path(folder).parent_path());
}

}  // namespace

// Since an empty result equals no id, callers compare it with one directly. A marker holding "abc"
// and a newline reads as "abc".
std::optional<std::string> vault_marker_read(const std::string& folder) {
    std::vector<std::uint8_t> bytes;
    if (core::read_small_file_errno(folder + "/" + kMarkerName, bytes, kMarkerMaxBytes) != 0) return std::nullopt;
    const std::string text(bytes.begin(), bytes.end());
    if (!core::valid_utf8(text)) return std::nullopt;
    const auto id = core::trim_unicode_space(text);
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

bool library_present(const std::string& folder) { return core::path_exists(folder + "/ovik.db"); }

void rename_retry(const std::string& from, const std::string& to, RenameTries tries) {
    // Checked before the first try because a POSIX rename silently replaces an empty folder at the
    // target.
    if (anything_at(to)) throw Error(fmt::format("{} is in the way", to));
    std::string last;
    for (int i = 0; i < tries.tries; ++i) {
        try {
            core::durable_step("rename");
            backup::rename_durable(from, to);
            // rename_durable flushes the target's folder; the source's entry is gone from its own.
            if (fs::path(from).parent_path() != fs::path(to).parent_path()) core::fsync_folder(fs::path(from).parent_path());
            return;
        } catch (const std::exception& e) {
            last = e.what();
        }
        // No pause after the last try: the default 40 tries wait at most 39 times 150 ms, 5.85
        // seconds in all, besides the tries themselves.
        if (i + 1 < tries.tries) std::this_thread::sleep_for(tries.pause);
    }
    throw Error(fmt::format("A file of this library is still in use, so it was not moved ({}).", last));
}

void registry_lists_account(const std::string& registry, const std::string& id) {
    const auto doc = registry_parse(registry, false);
    if (!doc) throw Error(kListUnreadable);
    // A document that is not an object has no "accounts" to find and ends as not listed, not as
    // unreadable.
    const auto it = doc->is_object() ? doc->find("accounts") : doc->end();
    if (it == doc->end() || !it->is_array() || !registry_has(*it, id)) throw Error(kNotListed);
}

void takeover_swap(const Journal& j) {
    const auto from_marker = vault_marker_read(j.from);
    if (from_marker == j.z_id) return;
    // Both folders are checked before the first rename, so a refusal here leaves them where they
    // were.
    if (vault_marker_read(j.staging) != j.z_id || !library_present(j.staging))
        throw Error("The synced library was not made, so nothing was moved.");
    if (from_marker != j.x_id) throw Error("This library's folder is not where its account says, so nothing was moved.");
    rename_retry(j.from, j.aside);
    try {
        rename_retry(j.staging, j.from);
    } catch (...) {
        try {
            rename_retry(j.aside, j.from);
        } catch (const std::exception&) {
            // The journal still says "build": a rollback or the next start moves it back.
        }
        // Back in the outer handler, this rethrows the failure of the second rename, not one from
        // moving the folder back.
        throw;
    }
}

// takeover_recover runs this again from the top after a stop, so the registry part sets fixed
// values on x's entry and adds z's only when absent.
void takeover_accounts(const Journal& j, DeviceFiles& devices, const fs::path& app_data) {
    device_slot_move(devices, app_data, j.staging, j.from);
    // After the swap x's library lies at aside and z's at from, and each pointer follows its own
    // library.
    db::data_dir_set(j.x_pointer, j.aside);
    db::data_dir_set(j.z_pointer, j.from);
    vault::account_set_username(j.x_account, j.aside_name);

    auto doc = registry_parse(j.registry, true);
    if (!doc || !doc->is_object()) throw Error(kListUnreadable);
    auto accounts = doc->find("accounts");
    if (accounts == doc->end() || !accounts->is_array()) throw Error(kListUnreadable);
    // Points into the accounts array. The push_back below may move the entries, so all writes
    // through x have to come before it.
    nlohmann::ordered_json* x = nullptr;
    for (auto& entry : *accounts)
        if (entry.is_object())
            if (auto it = entry.find("id"); it != entry.end() && it->is_string() && it->get<std::string>() == j.x_id) {
                x = &entry;
                break;
            }
    if (!x) throw Error(kNotListed);
    (*x)["username"] = j.aside_name;
    (*x)["basePath"] = j.base;
    (*x)["hidden"] = true;
    (*x)["asideFor"] = j.z_id;
    // A repeated run keeps the first entry with its createdAt instead of listing z twice.
    if (!registry_has(*accounts, j.z_id)) {
        const auto now = now_whole_seconds_ms();
        accounts->push_back(nlohmann::ordered_json{
            {"id", j.z_id}, {"username", j.username}, {"basePath", j.base}, {"createdAt", now}, {"lastUsed", now}});
    }
    (*doc)["lastUsedId"] = j.z_id;
    // The text is complete before the file is touched: dump throws on a string that is not valid
    // UTF-8, and the registry then stays as it was.
    std::string text;
    try {
        text = doc->dump(2);
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
    core::write_atomic(j.registry, std::string_view(text));
}

bool takeover_undo(const std::string& journal_path, platform::CredentialStore& store) {
    const auto j = journal_read(journal_path);
    if (!j || j->phase == "commit") return false;
    // Newest move first. After a full swap without a commit, from holds z and aside holds x: z
    // returns to staging, which frees from for x. After a stop between the two renames, from is
    // absent, so this line does nothing and the next one brings x back.
    if (vault_marker_read(j->from) == j->z_id && !anything_at(j->staging)) rename_retry(j->from, j->staging);
    if (vault_marker_read(j->aside) == j->x_id && !anything_at(j->from)) rename_retry(j->aside, j->from);
    // Deletes the folder only while its marker names z; a folder with another marker or none keeps
    // its content.
    if (vault_marker_read(j->staging) == j->z_id) remove_marked_library(j->staging);
    // A stop after the marker went but before its folder did leaves the folder empty; begin
    // found nothing there, so an empty one is ours to remove.
    ::rmdir(j->staging.c_str());
    remove_quietly(j->z_account);
    remove_quietly(j->z_pointer);
    vault::keychain_delete(store, j->z_keychain);
    remove_quietly(j->merge_file);
    // Kept until here so that a throw or stop in an earlier step lets the whole undo run again.
    remove_quietly(journal_path);
    core::fsync_folder(fs::path(journal_path).parent_path());
    return true;
}

// rmdir removes only an empty folder, so a staging folder with content survives. The journal goes
// last: while it says "commit", the next start repeats the forward steps.
void takeover_cleanup(const Journal& j, const std::string& journal_path) {
    remove_quietly(j.merge_file);
    ::rmdir(j.staging.c_str());
    remove_quietly(journal_path);
    core::fsync_folder(fs::path(journal_path).parent_path());
}

}  // namespace ovik::sync
