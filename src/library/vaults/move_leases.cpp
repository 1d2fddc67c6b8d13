/*
 * Turns card ids into lease keys for the cards and their chats, and lets a caller go on only while
 * the registered lease hook names no foreign holder. The check-only command and the claiming move
 * share this path and differ in the `take` flag.
 */
#include "library/vaults/move_leases.hpp"

#include <fmt/format.h>

#include "core/error.hpp"

namespace ovik::library {

std::vector<std::string> move_lease_keys(db::Connection& conn, const std::vector<std::string>& ids) {
    std::vector<std::string> keys;
    for (const auto& id : ids) keys.push_back("card:" + id);
    auto stmt = conn.prepare("SELECT id FROM main.chats WHERE card_id=?1");
    for (const auto& id : ids) {
        stmt.reset();
        stmt.bind(1, id);
        while (stmt.step()) keys.push_back("vode:" + stmt.get_text(0));
    }
    return keys;
}

std::string editing_error(const std::string& holder) {
    return fmt::format("{} is editing one of these characters or their chats right now.", holder);
}

void move_leases(const VaultHooks& hooks, const std::vector<std::string>& keys, bool take) {
    if (auto holder = hooks.leases(keys, take)) throw Error(editing_error(*holder));
}

void vault_move_check(db::Db& db, VaultHooks& hooks, std::vector<std::string> ids) {
    std::vector<std::string> keys;
    {
        // The connection is held for the key lookup alone and given back before the lease hook
        // runs.
        auto conn = db.lock();
        keys = move_lease_keys(*conn, ids);
    }
    move_leases(hooks, keys, false);
}

}  // namespace ovik::library
