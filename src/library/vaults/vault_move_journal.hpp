#pragma once
// The clean-up a move of cards still owes its source once the target has committed. Written
// beside the source's database before the target's commit, which records the same id in the
// target's `vault_moves`; removed once the source is clean. A crash in between leaves it for
// the next open of the source: id in the target, the clean-up is finished; else the files the
// move had created in the target go again.
#include <optional>
#include <string>
#include <vector>

namespace ovik::db {
class Connection;
}

namespace ovik::library {

struct OwnerHandOver {
    std::string chat_id, new_owner, path;
};

struct PendingCleanup {
    std::string id;
    std::string target_db;
    std::vector<std::string> cards, chats;
    std::vector<OwnerHandOver> owners;
    std::vector<std::string> removals, thumbnail_keys, created;
};

// "{source root}/.ovik-vault-move.json".
std::string pending_cleanup_path(const std::string& source_root);
// Written with write_atomic (0600); throws the file system's text.
void pending_cleanup_write(const std::string& source_root, const PendingCleanup& pending);
// Nothing when there is none; throws when it does not read.
std::optional<PendingCleanup> pending_cleanup_read(const std::string& source_root);
void pending_cleanup_remove(const std::string& source_root) noexcept;

// Inside the target's transaction.
void vault_move_mark(db::Connection& target, const std::string& id);
bool vault_move_marked(db::Connection& target, const std::string& id);
void vault_move_unmark(db::Connection& target, const std::string& id) noexcept;

}  // namespace ovik::library
