#pragma once
// Reviewing a folder of card files on disk: list one folder of the source, move one file into a
// reason folder of the destination without ever replacing a file, append one line to the state
// file "qel-review-state.jsonl". Plain files only: nothing sealed, no database. The source and
// the destination must lie in folders the user chose (the file grants); below them every step
// is opened from the granted folder's handle without following a link, and every write goes
// through a folder's handle.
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

// Links the opened file `fd` as `name` in the folder `dir` (linkat-shaped: 0, or -1 and errno).
using LinkOpened = std::function<int(int fd, int dir, const char* name)>;
// The system's hard link, made through the descriptor (no path is looked up again).
int link_opened(int fd, int dir, const char* name);

// The move of one file that never replaces the target: a hard link made by `link` and the
// source's name removed (while it still names that file), or a copy when no link can be made.
// Both folders are opened without links, the file is opened once and only it is moved. Throws
// "exists", "the copy came out short" or the system's text; on failure the source stays.
void review_move_file(const std::string& source, const std::string& target, const LinkOpened& link);

}  // namespace ovik::storage
