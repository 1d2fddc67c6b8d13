/*
 * Carries an approved lobby request through to a joined library: it puts the request's key into an
 * empty vault, can export a library as a merge copy, and then adopts the group, session and
 * history. The steps share one LobbyJoinState, whose mutex guards the waiting join, and those that
 * need the join throw once it has ended. merge_export has to succeed before join_finish, because
 * the flag it sets is what makes join_finish return the copy's path. Afterwards merge_done removes
 * the copy, while join_drop gives up the join and the copy together.
 */
#include "sync/lobby/join_library.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "backup/export_command.hpp"
#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "core/utf8.hpp"
#include "db/connection.hpp"
#include "storage/settings_store.hpp"
#include "sync/devices/device_keys.hpp"
#include "sync/group/member_records.hpp"
#include "sync/group/membership.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/lobby/lobby_ask.hpp"
#include "sync/lobby/lobby_keys.hpp"
#include "sync/notes/history_start.hpp"
#include "sync/takeover/takeover.hpp"

namespace ovik::sync {
namespace {

// The caller must hold join.mutex and keep it for as long as it uses join.join, or the join could
// end between this check and the use.
void join_waiting_check(const account::LobbyJoinState& join) {
    if (!join.join) throw Error(kRequestEndedText);
}

// The roster the grant brought, as the approval kept it.
std::vector<Member> join_roster(const account::LobbyJoin& join) {
    // Empty text is not valid JSON, so it is answered before the strict parser sees it.
    if (join.roster.empty()) return {};
    const auto members = members_read(core::json_read_strict(join.roster));
    return members ? *members : std::vector<Member>{};
}

using NoteJson = nlohmann::ordered_json;

// A stored list of notes, or an empty one for anything that is not a JSON array.
NoteJson aside_notes_read(const std::optional<std::string>& text) {
    if (!text) return NoteJson::array();
    try {
        auto value = core::json_read_strict_ordered(*text);
        if (value.is_array()) return value;
    } catch (const std::exception&) {
        // Unreadable notes are replaced.
    }
    return NoteJson::array();
}

// Nothing of the open library was ever recorded for sync, so no id of it was ever announced
// and it may take the one its lobby request was made under.
bool library_new_to_sync(db::Db& db) {
    auto conn = db.lock();
    // One row is enough to settle the question, so the table is not counted.
    return !conn->cached("SELECT 1 FROM sync_items LIMIT 1")->step();
}

bool merge_copy_present(const std::string& path) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link counts as present even when its target
    // is gone.
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

void join_key_install(account::LobbyJoinState& join, vault::Vault& vault) {
    std::lock_guard hold(join.mutex);
    join_waiting_check(join);
    if (!vault.install_if_empty(join.join->key)) throw Error(kLockVaultFirstText);
}

// The mutex is held for the first check and for the flag at the end, but not during the export,
// which can take long and would block every other step of the join.
void merge_export(const MergeExportPlace& place, account::LobbyJoinState& join, const MergeCopy& copy,
                  nlohmann::json settings, std::map<std::string, std::string> extra_images, std::int64_t created_ms) {
    {
        std::lock_guard hold(join.mutex);
        join_waiting_check(join);
    }
    {
        auto conn = place.db.lock();
        // Only a library without a sync id may become a merge copy; one that has an id is refused
        // before the job slot is taken.
        if (sync_vault_uuid(*conn)) throw Error(kHomeVaultMergesText);
    }
    auto claim = library::job_take(place.job);
    const std::string data_dir = place.root.get();
    const std::string images_dir = place.images.get();
    const backup::JobContext ctx{data_dir, images_dir, place.db, place.vault, place.job.cancel_flag(), {}};
    backup::backup_for_sync_join(
        ctx, place.images, copy.partial,
        backup::ArchiveInput{std::to_string(created_ms), {}, std::move(settings), std::move(extra_images)}, copy.file);
    std::lock_guard hold(join.mutex);
    // The join may have ended while the export ran, so it is looked up again. A failed export
    // throws before this point and leaves the flag as it was.
    if (join.join) join.join->merge = true;
}

std::optional<std::string> join_finish(const JoinFinishPlace& place, account::LobbyJoinState& join,
                                       const JoinFinishArgs& args, const std::string& merge_file) {
    // Held until the function returns, since j refers into the join state and the steps below read
    // from it.
    std::lock_guard hold(join.mutex);
    join_waiting_check(join);
    const account::LobbyJoin& j = *join.join;
    // A name made only of spaces becomes empty here and is replaced by the device's default name.
    std::string name(core::trim_unicode_space(args.name));
    if (name.empty()) name = device_default_name();
    DeviceIdentity identity = place.identity();
    // Stands before the group, session and history are written, so a vault with another key gets
    // none of them.
    if (!vault_key_equals(place.vault, j.key)) throw Error(kNotApprovedLibraryText);
    const bool with_group = j.group.has_value() && j.epoch.has_value();
    // The device takes the id its request was made under only while the library has no sync
    // records. With id A here and B in the request, an empty sync_items leads to B, while a single
    // row keeps A. This precedes group_adopt, so group and history use the same id.
    if (with_group && !j.device.empty() && identity.id != j.device && library_new_to_sync(place.db))
        identity = place.claim(j.device);
    if (with_group) group_adopt(place.vault, place.db, place.files, identity, *j.epoch, join_roster(j), name);
    if (j.session) account::session_save(place.vault, place.db, *j.session);
    if (args.aside_id && args.aside_name) {
        const auto counts = j.counts.value_or(std::array<std::int64_t, 3>{});
        note_set_aside(place.vault, place.db, AsideNote{*args.aside_id, *args.aside_name, args.now_ms, j.merge, counts});
    }
    if (with_group) library_history_start(place.locks.of(place.root.get()), place.db, place.vault, identity.id,
                                            OwnRecord::Announced);
    if (j.merge && merge_copy_present(merge_file)) return core::utf8_lossy(merge_file);
    return std::nullopt;
}

// An entry with the same id is replaced and moves to the end: with a and b stored, setting a aside
// again leaves b, then a. Entries without a string id are kept as they are.
void note_set_aside(vault::Vault& vault, db::Db& db, const AsideNote& note) {
    auto notes = aside_notes_read(storage::settings_read(db, vault, kSetAsideKey));
    NoteJson kept = NoteJson::array();
    for (auto& entry : notes) {
        const auto id = entry.is_object() ? entry.find("id") : entry.end();
        if (id != entry.end() && id->is_string() && id->get<std::string>() == note.id) continue;
        kept.push_back(std::move(entry));
    }
    kept.push_back(NoteJson{{"id", note.id},
                            {"name", note.name},
                            {"at", note.at},
                            {"merged", note.merged},
                            {"cards", note.counts[0]},
                            {"chats", note.counts[1]},
                            {"lorebooks", note.counts[2]}});
    // The replace handler turns invalid UTF-8 in a name into replacement characters, where the
    // default handler would throw and lose the whole write.
    storage::settings_write(db, vault, kSetAsideKey, kept.dump(-1, ' ', false, NoteJson::error_handler_t::replace));
}

// Results of both unlink calls are ignored, as a join without a merge has no files to remove.
void join_drop(account::LobbyJoinState& join, const MergeCopy& copy) {
    join_key_forget(join);
    ::unlink(copy.file.c_str());
    ::unlink(copy.partial.c_str());
}

void merge_done(const MergeCopy& copy) {
    ::unlink(copy.partial.c_str());
    // A copy that is already gone counts as done, so calling this twice does no harm. Any other
    // failure is thrown, because the merged copy would still be on disk.
    if (::unlink(copy.file.c_str()) != 0 && errno != ENOENT) throw Error(std::system_category().message(errno));
}

}  // namespace ovik::sync
