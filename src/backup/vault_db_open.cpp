/*
 * Opens a database keyed by the vault and proves the key by reading the schema before handing the
 * connection over.
 */
#include "backup/vault_db_open.hpp"

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "db/open.hpp"
#include "vault/wipe_guard.hpp"

namespace ovik::backup {

std::unique_ptr<db::Connection> vault_db_open(const std::string& path, const vault::Vault& vault) {
    std::string pragma;
    const vault::WipeGuard wipe(pragma);
    {
        std::string key = db::key_literal(vault);
        const vault::WipeGuard wipe_key(key);
        // 14 characters go before the key and 2 after; with room for all, no append reallocates
        // and strands an unwiped copy.
        pragma.reserve(key.size() + 16);
        pragma += "PRAGMA key = \"";
        pragma += key;
        pragma += "\";";
    }
    auto conn = db::Connection::open(path, db::vault_open_flags());
    conn->exec(pragma);
    try {
        conn->prepare("SELECT count(*) FROM sqlite_master").step();
    } catch (const std::exception&) {
        throw core::WrongKey("could not open encrypted DB (wrong key?)");
    }
    return conn;
}

}  // namespace ovik::backup
