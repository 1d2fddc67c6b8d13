#pragma once
// What the database tests share: a vault holding a random key in a fresh folder, sealed
// document files, the plain sqlite3 program as a child process, and a shell that records events.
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
#include "db/temp_folder.hpp"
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
    const auto sealed = vault::seal_with_vault_key(vault, vault::as_bytes(text));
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

// A shell with no windows that keeps every event it is asked to emit.
class RecordingShell : public platform::Shell {
public:
    std::vector<std::pair<std::string, nlohmann::json>> events() const {
        std::lock_guard lock(m_);
        return events_;
    }
    int count(const std::string& name) const {
        int n = 0;
        for (const auto& e : events()) n += e.first == name;
        return n;
    }

    void create_window(const platform::WindowConfig&) override {}
    std::optional<platform::WindowState> window(const std::string&) const override { return std::nullopt; }
    std::vector<std::string> window_labels() const override { return {}; }
    void show(const std::string&) override {}
    void hide(const std::string&) override {}
    void focus(const std::string&) override {}
    void maximize(const std::string&) override {}
    void unminimize(const std::string&) override {}
    void set_inner_size(const std::string&, int, int) override {}
    void set_outer_position(const std::string&, int, int) override {}
    void request_close(const std::string&) override {}
    void destroy(const std::string&) override {}
    void emit(const std::string& event, const platform::Json& payload) override {
        std::lock_guard lock(m_);
        events_.emplace_back(event, payload);
    }
    void emit_to(const std::string&, const std::string& event, const platform::Json& payload) override {
        emit(event, payload);
    }
    void set_invoke_handler(platform::InvokeHandler) override {}
    void set_window_event_handler(platform::WindowEventHandler) override {}
    void register_scheme(const std::string&, platform::SchemeHandler) override {}
    void listen(const std::string&, platform::EventListener) override {}
    int run() override { return 0; }
    void exit(int) override {}
    void post(std::function<void()> task) override { task(); }
    bool on_loop_thread() const override { return true; }

private:
    mutable std::mutex m_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace ovik::test
