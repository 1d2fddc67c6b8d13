#pragma once
// Worldbooks, stories and forge sessions: documents the page composes and reads whole. Each is
// one sealed blob in the blobs folder, the text byte for byte as it arrived, and one index row
// carrying what the pickers show, so a list never opens a blob. A save writes the blob, then
// the row; every save and delete opens the sync save guard of its item.
//
// Failure texts: "data root is not set", the JSON reader's text, "{kind} has no id",
// "That {kind} id is not allowed." (a NUL in the id), "this {kind}'s id names the same saved
// file as another {kind}, so it can't be saved", "vault is locked", "db not initialized", the
// database's and the system's texts, "Query returned no rows" (worldbook and forge session
// loads), "story not found: {id}", the missing-file sentence, "{kind} blob is not valid UTF-8".
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/data_root.hpp"
#include "db/db.hpp"
#include "storage/lore/lore_records.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

std::vector<WorldbookMeta> worldbook_list(db::Db& db);
std::string worldbook_load(vault::Vault& vault, db::Db& db, std::string id);
WorldbookMeta worldbook_save(db::DataRoot& root, vault::Vault& vault, db::Db& db, std::string worldbook_json);
void worldbook_delete(vault::Vault& vault, db::Db& db, std::string id);

// A story with no page and no outline beat: nothing to store.
struct StoryDraft {};
// The row values of a parsed story, or the draft mark; throws "story has no id". Also used for
// the stories of a backup archive.
std::variant<StoryDraft, StoryMetaRow> story_fields(const nlohmann::json& story);

std::vector<StoryMetaRow> story_list(db::Db& db);
std::string story_load(vault::Vault& vault, db::Db& db, std::string id);
// Null for a draft, which writes nothing.
std::optional<StoryMetaRow> story_save(db::DataRoot& root, vault::Vault& vault, db::Db& db, std::string story_json);
void story_delete(vault::Vault& vault, db::Db& db, std::string id);

std::vector<ForgeSessionMetaRow> forge_session_list(db::Db& db);
std::string forge_session_load(vault::Vault& vault, db::Db& db, std::string id);
ForgeSessionMetaRow forge_session_save(db::DataRoot& root, vault::Vault& vault, db::Db& db, std::string session_json,
                                       std::string name);
void forge_session_delete(vault::Vault& vault, db::Db& db, std::string id);

}  // namespace ovik::storage
