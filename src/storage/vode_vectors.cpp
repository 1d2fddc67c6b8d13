/*
 * Keeps a chat's rows in `vec_chunks`, with values sealed by the vault on the way in and opened on
 * the way out, while keys are stored as given. Each function holds the connection lock until it
 * returns. The two that loop over rows or keys do so inside one transaction, so a throw midway
 * commits nothing.
 */
#include "storage/vode_vectors.hpp"

#include "core/error.hpp"
#include "core/id_file_name.hpp"
#include "core/utf8.hpp"
#include "db/connection.hpp"
#include "storage/sealed_text.hpp"

namespace ovik::storage {

void vec_put(vault::Vault& vault, db::Db& db, std::string vode_id, std::vector<VecRowIn> rows) {
    // Checked for the whole batch before the lock is taken, so a refused key costs no sealing and
    // no write.
    for (const auto& row : rows) core::refuse_nul(row.key, "That vector key is not allowed.");
    auto conn = db.lock();
    db::Transaction tx(*conn);
    // For a chat with no row the SELECT yields nothing, so the insert adds nothing and raises no
    // error.
    auto stmt = conn->cached(
        "INSERT OR REPLACE INTO vec_chunks (vode_id, key, blob) SELECT ?1, ?2, ?3 WHERE EXISTS (SELECT 1 FROM chats "
        "WHERE id=?1)");
    for (const auto& row : rows) {
        const std::string sealed = sealed_text_seal(vault, row.value);
        // One statement serves the whole loop; SQLite refuses new bindings until the previous run
        // is reset.
        stmt->reset();
        stmt->bind_all(vode_id, row.key, sealed).run();
    }
    tx.commit();
}

std::vector<VecRowOut> vec_list(vault::Vault& vault, db::Db& db, std::string vode_id) {
    auto conn = db.lock();
    auto stmt = conn->cached("SELECT key, blob FROM vec_chunks WHERE vode_id=?1");
    stmt->bind_all(vode_id);
    std::vector<VecRowOut> rows;
    while (stmt->step()) {
        const auto bytes = sealed_text_open(vault, stmt->get_text(1));
        std::string value(bytes.begin(), bytes.end());
        if (!core::valid_utf8(value)) throw Error("vector blob is not valid UTF-8");
        rows.push_back({stmt->get_text(0), std::move(value)});
    }
    return rows;
}

void vec_delete(db::Db& db, std::string vode_id, std::vector<std::string> keys) {
    auto conn = db.lock();
    db::Transaction tx(*conn);
    auto stmt = conn->cached("DELETE FROM vec_chunks WHERE vode_id=?1 AND key=?2");
    for (const auto& key : keys) {
        stmt->reset();
        stmt->bind_all(vode_id, key).run();
    }
    tx.commit();
}

void vec_clear(db::Db& db, std::string vode_id) {
    auto conn = db.lock();
    conn->cached("DELETE FROM vec_chunks WHERE vode_id=?1")->bind_all(vode_id).run();
}

std::int64_t vec_count(db::Db& db, std::string vode_id) {
    auto conn = db.lock();
    auto stmt = conn->cached("SELECT COUNT(*) FROM vec_chunks WHERE vode_id=?1");
    stmt->bind_all(vode_id);
    // COUNT(*) yields one row even when nothing matches, so no chunks reads as 0.
    stmt->step();
    return stmt->get_int64(0);
}

}  // namespace ovik::storage
