#pragma once
// Filing of lorebooks, generators and document styles into their library's folders: one
// `folder_items` row per filed item (cards keep their folder in their own row). The table never
// learns about the items: a row may name an item or folder that is gone.
//
// Failures: "unknown folder kind: {kind}", "cards are filed with card_set_folder",
// "db not initialized", "That folder no longer exists.", "That folder belongs to another
// library.", the database's text. A refused call writes nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::media {

struct FolderItem {
    std::string item_id;
    std::string folder_id;
};
void to_json(nlohmann::ordered_json& j, const FolderItem& i);

// Files the items into the folder (null: back to the top level) in one transaction; the number
// of rows the statements changed.
std::int64_t folder_items_set(vault::Vault& vault, db::Db& db, std::string kind, std::vector<std::string> item_ids,
                              std::optional<std::string> folder_id);
// One library's filing rows, in no promised order.
std::vector<FolderItem> folder_items_list(db::Db& db, std::string kind);

}  // namespace ovik::media
