#pragma once
// A chat library on a real SQLCipher file in a fresh folder: the open database, the data root,
// an unlocked vault, and helpers to add cards and read rows back.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/sha256.hpp"
#include "db/connection.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "db/open.hpp"
#include "db/vault_db_support.hpp"
#include "storage/vode_save.hpp"
#include "support/error_of.hpp"

namespace ovik::test {

// A text's SHA-256 in lower-case hex, as stored hashes are written.
inline std::string sha(const std::string& s) { return core::bytes_sha256_hex(core::as_bytes(s)); }

struct ChatLibrary {
    VaultFolder v;
    db::Db db;
    db::DataRoot root;

    ChatLibrary() {
        db.swap(db::open_database(v.db_path(), v.vault, [] {}));
        root.set(v.dir.path());
    }

    std::string blobs() const { return v.dir / "blobs"; }

    void add_card(const std::string& id, const std::string& name = "Card",
                  const std::optional<std::string>& char_name = std::nullopt) {
        auto conn = db.lock();
        conn->prepare("INSERT INTO cards (id, name, blob_path, created_at, updated_at, char_name) VALUES (?1, ?2, ?3, 1, 1, ?4)")
            .bind_all(id, name, v.dir / (id + ".card"), char_name)
            .run();
    }

    // Removes a card row but keeps its chats.
    void drop_card_keep_chats(const std::string& id) {
        auto conn = db.lock();
        conn->exec("PRAGMA foreign_keys = OFF");
        conn->prepare("DELETE FROM cards WHERE id=?1").bind_all(id).run();
        conn->exec("PRAGMA foreign_keys = ON");
    }

    storage::VodeMeta save(const nlohmann::json& doc) { return storage::vode_save(root, v.vault, db, doc.dump()); }
    storage::VodeMeta save_text(const std::string& text) { return storage::vode_save(root, v.vault, db, text); }

    std::string load(const std::string& id) {
        auto raw = storage::vode_load(v.vault, db, id);
        return {raw.bytes.begin(), raw.bytes.end()};
    }

    void set_times(const std::string& id, std::int64_t created, std::int64_t updated) {
        storage::vode_set_timestamps(v.vault, db, id, created, updated);
    }

    // The first column of the first row, or nothing (no row, or NULL).
    std::optional<std::string> text(const std::string& sql) {
        auto conn = db.lock();
        auto stmt = conn->prepare(sql);
        if (!stmt.step()) return std::nullopt;
        return stmt.get_text_opt(0);
    }
    std::int64_t number(const std::string& sql) {
        auto conn = db.lock();
        return query_int(*conn, sql);
    }
    void exec(const std::string& sql) { db.lock()->exec(sql); }
};

// A chat document of `card` with the given messages.
inline nlohmann::json chat_doc(const std::string& id, const std::string& card, nlohmann::json messages = nlohmann::json::array()) {
    return {{"id", id}, {"card_id", card}, {"title", "Chat " + id}, {"messages", std::move(messages)}};
}

inline nlohmann::json msg(const std::string& role, const std::string& content) {
    return {{"role", role}, {"content", content}};
}

}  // namespace ovik::test
