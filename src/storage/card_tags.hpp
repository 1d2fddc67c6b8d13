#pragma once
// Tag edits on chosen cards and across the library. A card's tags live in its row and in its
// sealed document (`org.tags`, and `data.metadata.tags` when that object exists); a changed card
// has its document rewritten first and its row second. Each reply counts the cards changed.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

std::int64_t cards_add_tags(vault::Vault& vault, db::Db& db, std::vector<std::string> ids,
                            std::vector<std::string> add);
std::int64_t cards_remove_tags(vault::Vault& vault, db::Db& db, std::vector<std::string> ids,
                               std::vector<std::string> remove);
// "target tag can't be empty" when the trimmed target is.
std::int64_t tags_merge(vault::Vault& vault, db::Db& db, std::vector<std::string> sources,
                        std::string target);
std::int64_t tags_delete(vault::Vault& vault, db::Db& db, std::vector<std::string> names);
std::int64_t tags_rewrite(vault::Vault& vault, db::Db& db, std::map<std::string, std::string> mapping);

// Writes `tags` into the card's document and then its row. False (the card skipped, nothing
// written) when the document cannot be read, opened, parsed, sealed or written; throws "db not
// initialized" or the database's text when the row update fails.
bool card_tags_write(const vault::Vault& vault, db::Db& db, const std::string& id,
                     const std::string& blob_path, const std::vector<std::string>& tags);

}  // namespace ovik::storage
