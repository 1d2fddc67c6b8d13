#pragma once
// What the database tests share: a vault holding a random key in a fresh folder, sealed
// document files, the plain sqlite3 program as a child process, and a shell that records events.
#include "support/recording_shell.hpp"
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/atomic_write.hpp"
#include "core/random.hpp"
#include "db/connection.hpp"
#include "db/open.hpp"
#include "support/temp_folder.hpp"
#include "platform/shell.hpp"
#include "vault/crypto.hpp"
#include "vault/vault.hpp"

namespace ovik::test {

inline vault::Key random_key() {
    vault::Key key{};
    core::random_bytes(key);
    return key;
}

struct VaultFolder {
    TempFolder dir;
    vault::Vault vault;
    VaultFolder() { vault.install(random_key()); }
    std::string db_path() const { return dir / "ovik.db"; }
};

// Writes `doc` sealed with the vault's key to `path`.
inline void write_sealed(const vault::Vault& vault, const std::string& path, const nlohmann::json& doc) {
    const std::string text = doc.dump();
    const auto sealed = vault::seal_with_vault_key(vault, core::as_bytes(text));
    core::write_atomic(path, std::span<const std::uint8_t>(sealed));
}

// The exit status of the plain sqlite3 program running `sql` on `path`.
inline int sqlite3_cli(const std::string& path, const std::string& sql) {
    auto quote = [](const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    const std::string cmd = "sqlite3 " + quote(path) + " " + quote(sql) + " >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An unkeyed (plaintext) connection.
inline std::unique_ptr<db::Connection> open_plain(const std::string& path) {
    return db::Connection::open(path, db::vault_open_flags());
}

inline std::int64_t query_int(db::Connection& conn, const std::string& sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt.step()) throw std::runtime_error("no row: " + sql);
    return stmt.get_int64(0);
}

inline std::vector<std::string> column_names(db::Connection& conn, const std::string& table) {
    std::vector<std::string> names;
    auto stmt = conn.prepare("PRAGMA table_info(" + table + ")");
    while (stmt.step()) names.push_back(stmt.get_text(1));
    return names;
}


}  // namespace ovik::test
