#pragma once
// Reviewing a folder of card files on disk: list one folder of the source, move one file into a
// reason folder of the destination without ever replacing a file, append one line to the state
// file "qel-review-state.jsonl". Plain files only: nothing sealed, no database. The source and
// the destination must lie in folders the user chose (the file grants).
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "storage/files/file_grants.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

// Whether the name has a card file extension (json, yaml, yml, byaf, png, jpg, jpeg, webp in
// any ASCII case).
bool card_file_name(std::string_view name);

// {"dirs":[...],"files":[...]}, each sorted bytewise, prefixed "{rel}/" when rel is set.
nlohmann::ordered_json review_list_dir(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string root,
                                       std::string rel, std::string skip);
// `dest` joined with the reason and the name.
std::string review_move(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string root, std::string rel,
                        std::string dest, std::string reason, std::string name);
void review_append(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string dest, std::string line);

// The move of one file that never replaces the target: a hard link made by `link` (a
// link(2)-shaped call) and the source deleted, or a copy when no link can be made. Throws
// "exists", "the copy came out short" or the system's text; on failure the source stays.
void review_move_file(const std::string& source, const std::string& target,
                      const std::function<int(const char*, const char*)>& link);

}  // namespace ovik::storage
