#pragma once
// The chat list row that the chat commands and the remote data API return.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ovik::db {
class Statement;
}

namespace ovik::storage {

struct VodeMeta {
    std::string id;
    std::string card_id;
    std::string title;
    std::int64_t msg_count = 0;
    std::int64_t updated_at = 0;
    std::optional<std::string> note;
    std::optional<std::string> temp_persona;  // never empty
    std::optional<std::int64_t> group_size;   // only 2 or more
    std::optional<std::string> art;
};

// Fields in their fixed order (kept where the JSON type keeps insertion order); absent ones
// are left out, never null.
template <class J>
void to_json(J& j, const VodeMeta& m) {
    j = J::object();
    j["id"] = m.id;
    j["card_id"] = m.card_id;
    j["title"] = m.title;
    j["msg_count"] = m.msg_count;
    j["updated_at"] = m.updated_at;
    if (m.note) j["note"] = *m.note;
    if (m.temp_persona && !m.temp_persona->empty()) j["temp_persona"] = *m.temp_persona;
    if (m.group_size && *m.group_size >= 2) j["group_size"] = *m.group_size;
    if (m.art) j["art"] = *m.art;
}

// One row of (id, card_id, title, msg_count, updated_at, note, temp_persona, art, group_size).
// Throws the database's conversion failure for a NULL or non-text id, card_id or title.
VodeMeta vode_meta_from_row(const db::Statement& row);

}  // namespace ovik::storage
