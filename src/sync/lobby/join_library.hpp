#pragma once
// Joining a synced library that is not the open one, around the takeover: the arrived key is
// put into the locked vault of the new library, the library being left may first be copied out
// to be brought along (an unencrypted archive, so every way out removes it), and the new
// library is finished as a member of the group with the login's account session and a note
// of what the library set aside held.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "account/lobby_join.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "library/backup_job.hpp"
#include "media/images_dir.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/ledger/vault_lock.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

inline constexpr const char* kLockVaultFirstText = "Lock this vault first.";
inline constexpr const char* kHomeVaultMergesText = "Open your home vault first: its library is the one that merges.";
inline constexpr const char* kNotApprovedLibraryText = "The open library is not the one that was approved.";
// The settings key of the new library that lists the libraries set aside by joins.
inline constexpr const char* kSetAsideKey = "sync_set_aside";

// Where the merge copy and its partial file live.
struct MergeCopy {
    std::string file;
    std::string partial;
};

// The waiting join's key becomes the data key of the locked vault; the join stays waiting.
void join_key_install(account::LobbyJoinState& join, vault::Vault& vault);

struct MergeExportPlace {
    library::BackupJob& job;
    vault::Vault& vault;
    db::Db& db;
    db::DataRoot& root;
    media::ImagesDir& images;
};

// Writes the full archive of the open home library as the merge copy and marks the waiting
// join as bringing it along (unless the join ended meanwhile). `created` is the archive's time.
void merge_export(const MergeExportPlace& place, account::LobbyJoinState& join, const MergeCopy& copy,
                  nlohmann::json settings, std::map<std::string, std::string> extra_images, std::int64_t created_ms);

struct JoinFinishPlace {
    vault::Vault& vault;
    db::Db& db;
    DeviceFiles& files;
    VaultSyncLocks& locks;
    db::DataRoot& root;
    // The open vault's sync identity; called once the join is known to wait.
    std::function<DeviceIdentity()> identity;
    // The same, made under the given id (device_slot_claim).
    std::function<DeviceIdentity(const std::string& id)> claim;
};

struct JoinFinishArgs {
    std::string name;  // the name in the group; blank: the computer's
    std::optional<std::string> aside_id;
    std::optional<std::string> aside_name;
    std::int64_t now_ms = 0;
};

// Inside the new library: the group entered, the session stored, the aside note written and
// the library's changes recorded. A library new to sync enters under the device id its lobby
// request was made under, the one the approving member waits for. The merge copy's path when
// it is to be restored.
std::optional<std::string> join_finish(const JoinFinishPlace& place, account::LobbyJoinState& join,
                                       const JoinFinishArgs& args, const std::string& merge_file);

// The settings key kSetAsideKey with the note for `id` replaced by this one.
struct AsideNote {
    std::string id;
    std::string name;
    std::int64_t at = 0;
    bool merged = false;
    std::array<std::int64_t, 3> counts{};  // cards, chats, lorebooks
};
void note_set_aside(vault::Vault& vault, db::Db& db, const AsideNote& note);

// Empties the waiting join (its secrets wiped) and removes the merge copy, quietly.
void join_drop(account::LobbyJoinState& join, const MergeCopy& copy);
// Removes the merge copy; a missing one is done; otherwise the file system's text.
void merge_done(const MergeCopy& copy);

}  // namespace ovik::sync
