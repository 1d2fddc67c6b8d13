#pragma once
// The read side of the chat store: lists by card and across the library, the cached previews
// of the rows on screen, and the title search. Only index rows are read, apart from the
// sealed documents of chats whose preview is missing or stale.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "ipc/invocation.hpp"
#include "storage/vode_meta.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

// One search result.
struct VodeHit {
    std::string id;
    std::string card_id;
    std::string card_name;
    std::optional<std::string> card_char_name;  // never empty
    std::string title;
    std::int64_t msg_count = 0;
    std::int64_t updated_at = 0;
    std::optional<std::string> art;  // never empty
};

template <class J>
void to_json(J& j, const VodeHit& h) {
    j = J::object();
    j["id"] = h.id;
    j["card_id"] = h.card_id;
    j["card_name"] = h.card_name;
    if (h.card_char_name) j["card_char_name"] = *h.card_char_name;
    j["title"] = h.title;
    j["msg_count"] = h.msg_count;
    j["updated_at"] = h.updated_at;
    if (h.art) j["art"] = *h.art;
}

// The chats of one card, newest first.
std::vector<VodeMeta> vode_list(db::Db& db, std::string card_id);
// The newest chats of cards that still exist, at most `limit`.
std::vector<VodeMeta> vode_list_recent(db::Db& db, std::uint64_t limit);
// One row in the lists' JSON form, as dumping its value writes it.
void vode_meta_text(std::string& out, const VodeMeta& m);
// The command bodies: the same rows written as JSON text straight from the statement.
ipc::JsonText vode_list_text(db::Db& db, std::string card_id);
ipc::JsonText vode_list_recent_text(db::Db& db, std::uint64_t limit);
// Chat id -> VodePreview for the first 100 ids; chats without a preview are left out.
nlohmann::json vode_previews(vault::Vault& vault, db::Db& db, std::vector<std::string> ids);
// Chats whose title contains `query` (LIKE, ASCII case ignored), newest first; 10 by default.
std::vector<VodeHit> vode_search(db::Db& db, std::string query, std::optional<std::uint64_t> limit);

}  // namespace ovik::storage
