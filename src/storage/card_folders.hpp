#pragma once
// Favourites, folders and the sidebar's counts: they work on `cards` rows alone (the row is the
// authority for the folder and the favourite flag) and never change `updated_at`.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

void card_set_favorite(vault::Vault& vault, db::Db& db, std::string id, bool favorite);
// "__unfiled__" and null file the card in no folder.
void card_set_folder(vault::Vault& vault, db::Db& db, std::string id, std::optional<std::string> folder_id);
// Files every card carrying the tag (one whole tag, ASCII case ignored); the rows changed. An
// empty tag or one holding a NUL is refused.
std::int64_t cards_move_by_tag(vault::Vault& vault, db::Db& db, std::string tag, std::optional<std::string> folder_id);
// In one transaction; the first failure rolls every move back.
std::int64_t cards_move_to_folder(vault::Vault& vault, db::Db& db, std::vector<std::string> ids,
                                  std::optional<std::string> folder_id);
std::int64_t favorite_count(db::Db& db);
std::int64_t persona_count(db::Db& db);

// The cards filed directly in one folder (none: in no folder), and how many are personas.
struct FolderCount {
    std::optional<std::string> folder_id;
    std::int64_t count = 0;
    std::int64_t personas = 0;
};
void to_json(nlohmann::ordered_json& j, const FolderCount& c);
// One row per folder holding cards, guest mirror cards left out; in no promised order.
std::vector<FolderCount> folder_counts(db::Db& db);

}  // namespace ovik::storage
