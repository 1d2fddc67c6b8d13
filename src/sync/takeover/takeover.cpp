#include "sync/takeover/takeover.hpp"

#include <unistd.h>

#include <functional>
#include <mutex>

#include "core/error.hpp"
#include "db/account_registry.hpp"
#include "db/connection.hpp"
#include "db/data_root.hpp"
#include "library/data_move_journal.hpp"
#include "platform/paths.hpp"
#include "sync/takeover/plan_check.hpp"
#include "sync/takeover/session_put_back.hpp"
#include "sync/takeover/steps.hpp"
#include "vault/credential_copy.hpp"

namespace ovik::sync {
namespace {

void db_close_for_swap(db::Db& db) { db.swap(nullptr); }

// What the staged library stored while it was built (the merge copy restored into it) names
// its files by their staging paths: they are the login folder's once the folders swap. Undone
// with the staging folder itself if the commit does not get that far.
void staged_blobs_follow(db::Db& db, const Journal& journal) {
    if (!db.is_open()) return;
    auto conn = db.lock();
    if (!conn->table_exists("cards")) return;  // no library in it: nothing names a file
    db::Transaction tx(*conn);
    library::data_move_replace_blob_folder(*conn, library::data_root_item(journal.staging, "blobs") + "/",
                                           library::data_root_item(journal.from, "blobs") + "/");
    tx.commit();
}

// The journal guards one run at a time only between calls: two calls at once would both pass
// its absence, or undo what the other is moving. The four bodies take turns.
std::mutex& takeover_turn() {
    static std::mutex turn;
    return turn;
}

}  // namespace

TakeoverPlace takeover_place() { return {platform::app_data_dir(), db::account_registry_path()}; }

void takeover_begin(const TakeoverPlace& place, db::Db& db, library::VaultHooks& hooks,
                    platform::CredentialStore& store, Journal plan) {
    std::lock_guard turn(takeover_turn());
    plan.registry = place.registry;
    plan.merge_file = place.merge_file();
    const std::string journal = place.journal();
    if (anything_at(journal))
        throw Error("A join that did not finish is still being undone. Restart Qel Vevu, then try again.");
    plan_places_check(plan, {journal, plan.registry, plan.merge_file});
    const std::string app = place.app_data.string();
    db::data_pointer_check(plan.x_pointer, app);
    db::data_pointer_check(plan.z_pointer, app);
    plan_nothing_in_the_way(plan);
    // The undo deletes z's credential-store entry: it must be one no account uses yet.
    if (store.get(vault::keychain_service(), vault::keychain_account_name(plan.z_keychain)))
        throw Error(in_the_way_text(plan.z_keychain));
    const auto marker = vault_marker_read(plan.from);
    if ((marker && *marker != plan.x_id) || !library_present(plan.from))
        throw Error("This library's folder is not where its account says, so nothing was changed.");
    registry_lists_account(plan.registry, plan.x_id);
    // Commit adds z's registry entry only when absent, and the undo removes z's files: an id
    // that is already listed belongs to a live account.
    bool z_listed = true;
    try {
        registry_lists_account(plan.registry, plan.z_id);
    } catch (const Error&) {
        z_listed = false;
    }
    if (z_listed) throw Error(in_the_way_text(plan.z_id));

    plan.phase = "build";
    journal_write(journal, plan);
    hooks.switch_begins.run();
    db_close_for_swap(db);
}

void takeover_commit(const TakeoverPlace& place, db::Db& db, library::VaultHooks& hooks, DeviceFiles& devices,
                     account::LobbyJoinState& join, const std::function<void()>& stop_sync) {
    std::lock_guard turn(takeover_turn());
    // A call without a run leaves the open library alone.
    const std::string path = place.journal();
    auto journal = journal_read(path);
    if (!journal) throw Error("No takeover is under way.");
    if (stop_sync) stop_sync();
    hooks.switch_begins.run();
    staged_blobs_follow(db, *journal);
    db_close_for_swap(db);
    registry_lists_account(journal->registry, journal->x_id);
    takeover_swap(*journal);
    journal->phase = "commit";
    journal_write(path, *journal);
    takeover_accounts(*journal, devices, place.app_data);
    takeover_cleanup(*journal, path);
    join_key_forget(join);
}

bool takeover_rollback(const TakeoverPlace& place, vault::Vault& vault, db::Db& db, platform::CredentialStore& store,
                       account::LobbyJoinState& join) {
    std::lock_guard turn(takeover_turn());
    // The page calls this after any failed step of a join, a failed begin included: the library
    // closes, the vault locks and the arrived key goes, whether or not a run was begun.
    const auto journal = journal_read(place.journal());
    // Without a journal no run began and the library open is still the one being left: the
    // session the join preparation moved out of it goes back before it closes. A journal that
    // does not read tells of a run, whose library may be the one open.
    if (!journal && !anything_at(place.journal())) session_put_back_open(join, vault, db);
    db_close_for_swap(db);
    vault.take_and_wipe();
    const bool undone = takeover_undo(place.journal(), store);
    if (journal) session_put_back(join, journal->from);
    join_key_forget(join);
    return undone;
}

std::string takeover_recover(const TakeoverPlace& place, DeviceFiles& devices, platform::CredentialStore& store) {
    std::lock_guard turn(takeover_turn());
    const std::string path = place.journal();
    const auto journal = journal_read(path);
    if (!journal) return "";
    if (journal->phase == "commit") {
        takeover_swap(*journal);
        takeover_accounts(*journal, devices, place.app_data);
        takeover_cleanup(*journal, path);
        return "forward";
    }
    takeover_undo(path, store);
    return "back";
}

void merge_copy_leftover_remove(const TakeoverPlace& place) {
    if (anything_at(place.journal())) return;
    ::unlink(place.merge_file().c_str());
    ::unlink(place.merge_partial().c_str());
}

void join_key_forget(account::LobbyJoinState& join) {
    std::lock_guard lock(join.mutex);
    if (join.join) account::lobby_join_wipe(*join.join);
    join.join.reset();
}

}  // namespace ovik::sync
