#pragma once
// The cards that carry an embedded lorebook (read from their sealed documents), and the note
// previews of chosen cards.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

struct CardLorebookMeta {
    std::string id;
    std::string name;  // the list name (shown_name)
    std::string book_name;
    std::int64_t entry_count = 0;
};
// Fields in their fixed order (kept where the JSON type keeps insertion order).
template <class J>
void to_json(J& j, const CardLorebookMeta& m) {
    j = J{{"id", m.id}, {"name", m.name}, {"book_name", m.book_name}, {"entry_count", m.entry_count}};
}

// Non-guest cards by name (case ignored); cards whose document cannot be read are passed over.
std::vector<CardLorebookMeta> cards_with_lorebooks(vault::Vault& vault, db::Db& db);

// Card id -> its notes preview (author's notes, else creator notes; trimmed, at most 1,500
// characters) for the first 500 ids that have one.
std::map<std::string, std::string> card_note_previews(vault::Vault& vault, db::Db& db, std::vector<std::string> ids);

}  // namespace ovik::storage
