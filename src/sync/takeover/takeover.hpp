#pragma once
// The library takeover's four commands: a synced library built under a new account takes over
// the login's folder and name, and the library it replaces is set aside. The journal in the
// application data folder makes every stop recoverable: the next start finishes a committed
// run and undoes any other.
#include <filesystem>
#include <functional>
#include <string>

#include "account/lobby_join.hpp"
#include "db/db.hpp"
#include "library/vaults/vault_hooks.hpp"
#include "platform/credential_store.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/takeover/journal.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

// Where the takeover keeps and finds its files.
struct TakeoverPlace {
    std::filesystem::path app_data;  // the journal, the merge copy, sync-device.json
    std::string registry;            // the account registry file

    std::string journal() const { return (app_data / kJournalName).string(); }
    std::string merge_file() const { return (app_data / kMergeCopyName).string(); }
    // The name the merge copy is written under until it is complete.
    std::string merge_partial() const { return (app_data / kMergeCopyName).replace_extension("partial").string(); }
};

// The application's own place.
TakeoverPlace takeover_place();

// Checks the plan and stores it in phase "build", then stops the live sessions and closes the
// database. Nothing is written when a check fails.
void takeover_begin(const TakeoverPlace& place, db::Db& db, library::VaultHooks& hooks,
                    platform::CredentialStore& store, Journal plan);
// Swaps the folders, records the commit, rewrites the accounts and tidies up. Without a journal
// it fails with "No takeover is under way." before `stop_sync` runs or the database closes.
void takeover_commit(const TakeoverPlace& place, db::Db& db, library::VaultHooks& hooks, DeviceFiles& devices,
                     account::LobbyJoinState& join, const std::function<void()>& stop_sync = {});
// Undoes a run not yet committed; whether anything was undone. It closes the database, locks
// the vault and forgets the arrived key in any case, a call without a run included (which
// answers false and first puts the moved session back into the library still open).
bool takeover_rollback(const TakeoverPlace& place, vault::Vault& vault, db::Db& db, platform::CredentialStore& store,
                       account::LobbyJoinState& join);
// At launch: "" without a journal, "forward" after finishing a committed run, "back" after
// undoing any other.
std::string takeover_recover(const TakeoverPlace& place, DeviceFiles& devices, platform::CredentialStore& store);

// At start: a merge copy (an unencrypted archive of a whole library) left by a stop before any
// takeover began has no run that could still use it.
void merge_copy_leftover_remove(const TakeoverPlace& place);

// Empties the pending join, wiping the key it held.
void join_key_forget(account::LobbyJoinState& join);

}  // namespace ovik::sync
