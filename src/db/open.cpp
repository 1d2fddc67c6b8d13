#include "db/open.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/migrations.hpp"
#include "db/sql_name.hpp"
#include "vault/crypto.hpp"
#include "vault/wipe_guard.hpp"

namespace fs = std::filesystem;

namespace ovik::db {

int vault_open_flags() {
    return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
}

std::string key_literal(const vault::Vault& vault) {
    std::string hex = vault::db_key_hex(vault);
    const vault::WipeGuard wipe(hex);
    // Built in one buffer: concatenating temporaries reallocates and frees copies of the key
    // that nothing wipes.
    std::string literal;
    literal.reserve(hex.size() + 3);
    literal += "x'";
    literal += hex;
    literal += '\'';
    return literal;
}

std::unique_ptr<Connection> open_database(const std::string& path, vault::Vault& vault,
                                          const std::function<void()>& on_upgrade, const OpenHooks& hooks) {
    std::string key = key_literal(vault);
    const vault::WipeGuard wipe_key(key);

    auto conn = Connection::open(path, vault_open_flags());
    {
        std::string pragma;
        const vault::WipeGuard wipe_pragma(pragma);
        pragma.reserve(key.size() + 16);
        pragma += "PRAGMA key = \"";
        pragma += key;
        pragma += "\";";
        conn->exec(pragma);
    }
    conn->exec("PRAGMA foreign_keys = ON;");

    try {
        auto check = conn->prepare("SELECT count(*) FROM sqlite_master");
        check.step();
    } catch (const std::exception&) {
        throw core::WrongKey("could not open encrypted DB (wrong key?)");
    }
    // Pages are cached decrypted: a larger cache spares the library list and searches from
    // decrypting the same pages on every call (256 MiB at most, taken only as pages are read).
    conn->exec("PRAGMA cache_size = -262144;");

    try {
        const int v = user_version(*conn);
        if (v >= 1 && v < SCHEMA_VERSION && on_upgrade) on_upgrade();
    } catch (const DbError&) {
        // An unreadable version raises nothing; the migrations report the failure.
    }

    run_migrations(*conn, path, hooks.before_upgrade);

    if (!hooks.after_migrations) return conn;
    // The open-time passes share one transaction; none of their failures end the open.
    bool began = true;
    try {
        conn->exec("BEGIN");
    } catch (const DbError&) {
        began = false;
    }
    hooks.after_migrations(*conn);
    if (began) {
        try {
            conn->exec("COMMIT");
        } catch (const DbError&) {
            conn->rollback_quietly();
        }
    }
    return conn;
}

bool is_plaintext_database(const std::string& path) {
    try {
        auto conn = Connection::open(path, vault_open_flags());
        auto stmt = conn->prepare("SELECT count(*) FROM sqlite_master");
        stmt.step();
        return true;
    } catch (const DbError&) {
        return false;
    }
}

void convert_plaintext(const std::string& path, const std::string& key_literal) {
    const std::string tmp = path + ".enc";
    std::error_code ec;
    fs::remove(tmp, ec);  // a leftover of an earlier, interrupted conversion

    {
        auto conn = Connection::open(path, vault_open_flags());
        {
            // Bound, so the path needs no quoting and the key never enters the SQL text.
            auto attach = conn->prepare("ATTACH DATABASE ?1 AS enc KEY ?2");
            attach.bind(1, tmp).bind(2, key_literal);
            attach.run();
        }
        {
            auto exp = conn->prepare("SELECT sqlcipher_export('enc')");
            exp.step();
        }
        int version = 0;
        try {
            version = user_version(*conn);
        } catch (const DbError&) {
            // No readable version: the copy says 0, and the migrations run from the first.
        }
        conn->exec(fmt::format("PRAGMA enc.user_version = {};", version));
        conn->exec("DETACH DATABASE enc");
    }

    fs::rename(tmp, path, ec);
    if (ec) throw Error(os_error_text(ec));
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(path + suffix, ec);
}

std::int64_t db_card_count(Db& db) {
    auto conn = db.lock();
    auto stmt = conn->cached("SELECT COUNT(*) FROM cards");
    stmt->step();
    return stmt->get_int64(0);
}

bool column_has_nulls(Db& db, std::string_view table, std::string_view column) {
    const std::string sql = fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE {} IS NULL)", checked_name(table),
                                        checked_name(column));
    try {
        auto conn = db.lock();
        auto stmt = conn->cached(sql);
        return stmt->step() && stmt->get_int64(0) != 0;
    } catch (const Error&) {
        return false;
    }
}

}  // namespace ovik::db
