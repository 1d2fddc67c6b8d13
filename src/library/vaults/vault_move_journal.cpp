/*
 * Keeps the two records that settle an interrupted move: a JSON file in the source root and a row
 * in the target's vault_moves table, tied by one id. The file holds what the clean-up needs, so it
 * can be finished from disk alone after a restart. The row stands or falls with the target's
 * transaction, so finding it shows that the move committed.
 */
#include "library/vaults/vault_move_journal.hpp"

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/atomic_write.hpp"
#include "core/json_strict.hpp"
#include "db/connection.hpp"

namespace ovik::library {

std::string pending_cleanup_path(const std::string& source_root) { return source_root + "/.ovik-vault-move.json"; }

void pending_cleanup_write(const std::string& source_root, const PendingCleanup& p) {
    nlohmann::json owners = nlohmann::json::array();
    // Stored by position, not by name: ["c1", "k2", "p"] is chat_id, new_owner, path. The reader
    // takes indexes 0, 1 and 2, so both must change together.
    for (const auto& o : p.owners) owners.push_back({o.chat_id, o.new_owner, o.path});
    const nlohmann::json j = {{"id", p.id},           {"target_db", p.target_db}, {"cards", p.cards},
                              {"chats", p.chats},     {"owners", owners},         {"removals", p.removals},
                              {"thumbs", p.thumbnail_keys}, {"created", p.created}};
    core::write_atomic(pending_cleanup_path(source_root), j.dump(), 0600);
}

std::optional<PendingCleanup> pending_cleanup_read(const std::string& source_root) {
    std::ifstream in(pending_cleanup_path(source_root), std::ios::binary);
    // A file that cannot be opened counts as no pending clean-up.
    if (!in) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const nlohmann::json j = core::json_read_strict(text);
    PendingCleanup p;
    // at() throws on a missing key, so a field added here also has to cope with files written
    // before it existed.
    p.id = j.at("id").get<std::string>();
    p.target_db = j.at("target_db").get<std::string>();
    p.cards = j.at("cards").get<std::vector<std::string>>();
    p.chats = j.at("chats").get<std::vector<std::string>>();
    for (const auto& o : j.at("owners")) p.owners.push_back({o.at(0).get<std::string>(), o.at(1).get<std::string>(),
                                                             o.at(2).get<std::string>()});
    p.removals = j.at("removals").get<std::vector<std::string>>();
    p.thumbnail_keys = j.at("thumbs").get<std::vector<std::string>>();
    p.created = j.at("created").get<std::vector<std::string>>();
    return p;
}

void pending_cleanup_remove(const std::string& source_root) noexcept { ::unlink(pending_cleanup_path(source_root).c_str()); }

void vault_move_mark(db::Connection& target, const std::string& id) {
    // SQLite rolls back table creation too, so a failed move leaves neither table nor row.
    target.exec("CREATE TABLE IF NOT EXISTS main.vault_moves (id TEXT PRIMARY KEY);");
    target.prepare("INSERT OR REPLACE INTO main.vault_moves (id) VALUES (?1)").bind_all(id).run();
}

bool vault_move_marked(db::Connection& target, const std::string& id) {
    // A vault that never received a move has no such table, and preparing the SELECT would throw.
    if (!target.table_exists("vault_moves")) return false;
    auto stmt = target.prepare("SELECT 1 FROM main.vault_moves WHERE id=?1");
    stmt.bind(1, id);
    return stmt.step();
}

void vault_move_unmark(db::Connection& target, const std::string& id) noexcept {
    try {
        if (target.table_exists("vault_moves"))
            target.prepare("DELETE FROM main.vault_moves WHERE id=?1").bind_all(id).run();
    } catch (const std::exception& caught) {
        // The move itself is over by now, so a row left behind is only logged.
        std::cerr << "[vaults] a move mark could not be removed: " << caught.what() << "\n";
    }
}

}  // namespace ovik::library
