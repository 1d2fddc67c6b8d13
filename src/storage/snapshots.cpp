/*
 * Keeps earlier versions of a card as sealed rows and reads them back. New rows come either from
 * snapshot_push with a ready value, or from snapshot_before_edit, which builds one from the stored
 * card ahead of a save; both end in snapshot_insert_capped. The two list functions run the same
 * query, open each row with the vault and check it as UTF-8 before handing it on. Order and
 * trimming go by row id, while `ts` only feeds the daily gap check and the answers.
 */
#include "storage/snapshots.hpp"

#include "core/error.hpp"
#include "core/json_member.hpp"
#include "core/json_escape.hpp"
#include "core/utf8.hpp"
#include "db/connection.hpp"
#include "storage/card_blob.hpp"
#include "storage/card_compare.hpp"
#include "storage/json_text_read.hpp"
#include "storage/json_text_write.hpp"
#include "storage/sealed_text.hpp"

namespace ovik::storage {
namespace {

using Json = nlohmann::json;

using core::json_member;

// "R" + {"data","folderId","notes"} of the stored version, in that key order.
std::string snapshot_body(const Json& previous) {
    const Json& org = json_member(previous, "org");
    const Json& notes = json_member(org, "notes");
    // The "R" stands outside the JSON, so a reader has to take off the first character before
    // parsing the rest.
    std::string body = "R{\"data\":";
    body += json_write(json_member(previous, "data"));
    body += ",\"folderId\":";
    body += json_write(json_member(org, "folder_id"));
    body += ",\"notes\":";
    // Notes that are not text become "", so that member is a string in every body built here.
    body += json_write(notes.is_string() ? notes : Json(""));
    body += '}';
    return body;
}

bool same_spec_version(const Json& previous, const Json& next) {
    return json_equal(json_member(previous, "spec_version"), json_member(next, "spec_version"));
}

}  // namespace


void snapshot_insert_capped(const vault::Vault& vault, db::Db& db, const std::string& card_id, std::int64_t ts,
                            std::string_view value, std::int64_t cap) {
    // Sealing happens before the lock is taken, so a failure here touches no row and other users
    // of the database do not wait for the encryption.
    const std::string sealed = sealed_text_seal(vault, value);
    auto conn = db.lock();
    conn->cached("INSERT INTO card_snapshots (card_id, ts, blob) VALUES (?1, ?2, ?3)")->bind_all(card_id, ts, sealed).run();
    // With cap 2 and ids 5, 7 and 9, the subquery keeps 9 and 7, and 5 goes, whatever their `ts`
    // values are.
    conn->cached(
            "DELETE FROM card_snapshots WHERE card_id=?1 AND id NOT IN (SELECT id FROM card_snapshots WHERE "
            "card_id=?1 ORDER BY id DESC LIMIT ?2)")
        ->bind_all(card_id, cap)
        .run();
}

void snapshot_before_edit(const vault::Vault& vault, db::Db& db, const std::string& card_id, const Json& next,
                          std::int64_t now_ms) {
    try {
        std::optional<std::int64_t> newest;
        {
            // This block ends the statement and the lock before the calls below, since
            // snapshot_insert_capped takes db.lock() itself.
            auto conn = db.lock();
            auto stmt = conn->cached("SELECT MAX(ts) FROM card_snapshots WHERE card_id=?1");
            stmt->bind(1, card_id);
            // MAX over no rows still yields one row holding NULL, hence the optional read: a card
            // without snapshots skips the gap check.
            if (stmt->step()) newest = stmt->get_int64_opt(0);
        }
        // Tested before the stored card is loaded, so a save within the gap costs one query. A
        // difference of 86,399,999 ms returns here and 86,400,000 goes on. Rows from snapshot_push
        // count too, and a newest `ts` later than `now_ms` gives a negative difference, which also
        // returns.
        if (newest && now_ms - *newest < kSnapshotMinGapMs) return;
        const auto previous = card_stored_load(vault, db, card_id);
        if (!previous) return;  // a first save has nothing to keep
        if (!same_spec_version(*previous, next)) return;
        if (!card_content_changed(*previous, next)) return;
        snapshot_insert_capped(vault, db, card_id, now_ms, snapshot_body(*previous), kSnapshotCap);
    } catch (const std::exception&) {
        // No snapshot is all a failure here means.
    }
}

void snapshot_push(vault::Vault& vault, db::Db& db, std::string card_id, std::int64_t ts, std::string value,
                   std::int64_t cap) {
    card_safe_id(card_id);
    snapshot_insert_capped(vault, db, card_id, ts, value, cap);
}

std::vector<SnapshotRow> snapshot_list(vault::Vault& vault, db::Db& db, std::string card_id,
                                       std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
    auto conn = db.lock();
    auto stmt = conn->cached(
        "SELECT ts, blob FROM card_snapshots WHERE card_id=?1 ORDER BY id DESC LIMIT ?2 OFFSET ?3");
    // SQLite reads a negative LIMIT as no limit, so an offset of 10 alone skips the ten newest
    // rows and returns all the others.
    stmt->bind_all(card_id, limit.value_or(-1), offset.value_or(0));
    std::vector<SnapshotRow> rows;
    while (stmt->step()) {
        SnapshotRow row;
        row.ts = stmt->get_int64(0);
        const auto plain = sealed_text_open(vault, stmt->get_text(1));
        row.value.assign(plain.begin(), plain.end());
        if (!core::valid_utf8(row.value)) throw Error("snapshot blob is not valid UTF-8");
        rows.push_back(std::move(row));
    }
    return rows;
}

ipc::JsonText snapshot_list_text(vault::Vault& vault, db::Db& db, std::string card_id,
                                 std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
    auto conn = db.lock();
    auto stmt = conn->cached(
        "SELECT ts, blob FROM card_snapshots WHERE card_id=?1 ORDER BY id DESC LIMIT ?2 OFFSET ?3");
    stmt->bind_all(card_id, limit.value_or(-1), offset.value_or(0));
    // Filled row by row without a SnapshotRow or a JSON tree; a throw part way drops the partial
    // text with this local.
    ipc::JsonText answer;
    std::string& out = answer.text;
    out += '[';
    bool first = true;
    while (stmt->step()) {
        const std::int64_t ts = stmt->get_int64(0);
        const auto plain = sealed_text_open(vault, stmt->get_text(1));
        // A view into `plain`, so it must be used up before this pass of the loop ends.
        const std::string_view value(reinterpret_cast<const char*>(plain.data()), plain.size());
        if (!core::valid_utf8(value)) throw Error("snapshot blob is not valid UTF-8");
        out += first ? "{\"ts\":" : ",{\"ts\":";
        first = false;
        json_text_int(out, ts);
        out += ",\"value\":";
        core::json_string_append(out, value);
        out += '}';
    }
    out += ']';
    return answer;
}

void snapshot_clear(db::Db& db, std::string card_id) {
    auto conn = db.lock();
    conn->cached("DELETE FROM card_snapshots WHERE card_id=?1")->bind(1, card_id).run();
}

}  // namespace ovik::storage
