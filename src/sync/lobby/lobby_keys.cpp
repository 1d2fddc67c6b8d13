/*
 * Hands out copies of the open vault's key and sorts the lobby's in-memory lists against the
 * records just read. A key copy is wiped here unless it is itself the result. Both splits gather
 * the request ids through lobby_rids_read and move each entry into exactly one of two lists, so
 * the caller can store one and clean up after the other.
 */
#include "sync/lobby/lobby_keys.hpp"

#include <set>

#include "core/error.hpp"
#include "core/hex.hpp"
#include "db/connection.hpp"
#include "db/statement.hpp"

namespace ovik::sync {

namespace {

std::set<std::string> lobby_rids_read(const std::vector<LobbyRecord>& read) {
    std::set<std::string> out;
    for (const auto& r : read) out.insert(lobby_record_rid(r.value));
    return out;
}

}  // namespace

core::Key vault_key_copy(const vault::Vault& vault) { return vault.key(); }

std::string vault_key_hex(const vault::Vault& vault) {
    auto key = vault.key();
    std::string out;
    core::hex_push(key, out);
    core::wipe(key);
    return out;
}

bool vault_key_equals(const vault::Vault& vault, const core::Key& key) {
    auto own = vault.key();
    const bool same = core::same_secret(own, key);
    core::wipe(own);
    return same;
}

std::string lobby_record_rid(const nlohmann::json& value) {
    if (!value.is_object()) return {};
    const auto it = value.find("rid");
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

std::pair<std::vector<LobbyAsk>, std::vector<LobbyAsk>> lobby_asks_split(std::vector<LobbyAsk> asks,
                                                                         std::string_view vault_id, std::int64_t now_ms,
                                                                         const std::vector<LobbyRecord>& read) {
    const auto rids = lobby_rids_read(read);
    std::pair<std::vector<LobbyAsk>, std::vector<LobbyAsk>> out;
    for (auto& ask : asks) {
        // An ask of another vault is kept whatever its age. One of this vault must pass both
        // tests: at 900000 ms it still stands, at 900001 it has lapsed, and without its rid among
        // the records it lapses at once.
        const bool keep = ask.device != vault_id || (now_ms - ask.at <= kLobbyAskLifeMs && rids.contains(ask.rid));
        (keep ? out.second : out.first).push_back(std::move(ask));
    }
    return out;
}

std::pair<std::vector<LobbyAnswered>, std::vector<LobbyAnswered>> lobby_answers_split(
    std::vector<LobbyAnswered> answers, std::string_view vault_id, const std::vector<LobbyRecord>& read) {
    const auto rids = lobby_rids_read(read);
    std::pair<std::vector<LobbyAnswered>, std::vector<LobbyAnswered>> out;
    for (auto& answer : answers) {
        // Age plays no part here: an answer stays for as long as its request is still read.
        const bool lapsed = answer.device == vault_id && !rids.contains(answer.rid);
        (lapsed ? out.first : out.second).push_back(std::move(answer));
    }
    return out;
}

std::int64_t table_row_count(db::Db& db, std::string_view table) {
    auto conn = db.lock();
    // A table name cannot be bound as a parameter, so it is joined into the text.
    auto stmt = conn->cached("SELECT COUNT(*) FROM " + std::string(table));
    if (!stmt->step()) throw Error("the row count gave no row");
    return stmt->get_int64(0);
}

}  // namespace ovik::sync
