#pragma once
// Moving cards from the open vault to another vault of the account, with their files, pictures,
// version history, chats and memory vectors; the lorebooks they use are copied. The target is
// written and committed first, then confirmed, and only then is the source cleaned: a failure
// before the target commits leaves both vaults as they were, one after it leaves the cards in both.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "library/backup_job.hpp"
#include "library/vaults/vault_copy.hpp"
#include "library/vaults/vault_hooks.hpp"
#include "vault/vault.hpp"
#include "vault/vault_registry.hpp"

namespace ovik::library {

struct VaultMoved {
    std::uint64_t cards = 0;
    std::uint64_t chats = 0;
    std::uint64_t lorebooks = 0;
    std::uint64_t group_stayed = 0;
    std::uint64_t missing = 0;
};
nlohmann::ordered_json vault_moved_json(const VaultMoved& moved);

// What the source still has to do once the move succeeded.
struct MoveLeftovers {
    std::vector<std::string> source_removals;
    std::vector<std::string> thumbnail_keys;
    std::vector<std::string> chat_picture_keys;
};

struct MoveSides {
    db::Connection& source;
    db::Connection& target;
    const std::string& source_root;
    const std::string& target_root;
};

// Called as the move passes each point ("planned", "copied", "committed", "cleaned"), so that a
// test can end the process there.
using MovePhaseHook = std::function<void(std::string_view phase)>;

// The engine, on the locked source connection and the target's own. Undoes its target files
// (created removed, replaced restored) when it fails before the target commits.
VaultMoved vault_move_guarded(const MoveSides& sides, const vault::Vault& vault, const std::vector<std::string>& ids,
                              const std::map<std::string, std::vector<std::string>>& lorebook_links,
                              MoveLeftovers& leftovers, const MovePhaseHook& phase = {});

struct MoveStates {
    BackupJob& job;
    VaultHooks& hooks;
    vault::Vault& vault;
    db::Db& db;
    db::DataRoot& root;
    vault::VaultRegistry& registry;
};

// Finishes, at the open of a vault, a move out of it that a crash cut short after the target
// committed (or takes back the target's files when it had not). Never throws.
void vault_move_recover(db::Connection& source, vault::Vault& vault, const std::string& source_root) noexcept;

// The command: `target` null is the main vault.
VaultMoved cards_move_to_vault(const MoveStates& s, const std::vector<std::string>& ids,
                               const std::optional<std::string>& target, const MovePhaseHook& phase = {});

}  // namespace ovik::library
