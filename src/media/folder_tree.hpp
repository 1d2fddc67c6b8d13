#pragma once
// The folder trees of the libraries: one `folders` table in the open vault's database, a tree
// per kind. A subfolder has its parent's kind, no folder is deeper than kMaxFolderDepth, sibling
// names of one kind differ in more than ASCII letter case, and no folder is its own ancestor.
// Rows written by sync or a restored backup may break these; every walk here stays bounded.
// (The per-folder card counts are the card library's: they share its persona test.)
//
// Failure texts: "db not initialized", "unknown folder kind: {kind}", the texts of each command
// below, "Query returned no rows" for a folder or parent that does not exist, else the
// database's own text. A refused command changes nothing.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "media/sync_save_guard.hpp"
#include "vault/vault.hpp"

namespace ovik::db {
class Connection;
}

namespace ovik::media {

// The libraries that have folder trees, in this order.
inline constexpr std::array<std::string_view, 4> kFolderKinds = {"card", "lorebook", "generator", "doc_style"};
inline constexpr int kMaxFolderDepth = 4;

// "unknown folder kind: {kind}" unless `kind` is one of kFolderKinds byte for byte.
void folder_kind_check(std::string_view kind);

struct Folder {
    std::string id;
    std::optional<std::string> parent_id;
    std::string name;
    std::int64_t sort_order = 0;
    std::int64_t created_at = 0;  // whole seconds
    bool hidden = false;
    bool show_nested = false;
    std::string kind;
};
void to_json(nlohmann::ordered_json& j, const Folder& f);

// Every folder of one library (absent: "card"), ordered by sort_order, then name bytes.
std::vector<Folder> folder_list(db::Db& db, std::optional<std::string> kind);
Folder folder_create(vault::Vault& vault, db::Db& db, std::string name, std::optional<std::string> parent_id,
                     std::optional<std::string> kind);
void folder_rename(vault::Vault& vault, db::Db& db, std::string id, std::string name);
void folder_move(vault::Vault& vault, db::Db& db, std::string id, std::optional<std::string> new_parent_id);
// Deletes the folder with its subtree; cards in it become unfiled, its filing rows go. A
// missing id is no error.
void folder_delete(vault::Vault& vault, db::Db& db, std::string id);
void folder_set_hidden(vault::Vault& vault, db::Db& db, std::string id, bool hidden);
void folder_set_show_nested(vault::Vault& vault, db::Db& db, std::string id, bool show_nested);

// Inner operations on a locked connection.
int folder_depth(db::Connection& conn, const std::optional<std::string>& start);
int subtree_height(db::Connection& conn, const std::string& id, int level = 0);
bool folder_name_taken(db::Connection& conn, const std::optional<std::string>& parent, const std::string& name,
                       const std::optional<std::string>& except, const std::string& kind);
// The folder's subtree as sync items: its folders, their filing rows, the cards filed in them.
// Takes the Db lock for one query.
std::vector<ItemRef> folder_subtree_refs(db::Db& db, const std::string& id);

}  // namespace ovik::media
