#include "library/backfill.hpp"

#include <chrono>
#include <iostream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/json_member.hpp"
#include "core/json_strict.hpp"
#include "core/runtime.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/open.hpp"
#include "db/sql_name.hpp"
#include "storage/card_fields.hpp"
#include "storage/vode_fields.hpp"
#include "vault/crypto.hpp"

namespace ovik::library {

using db::checked_name;
using db::column_has_nulls;
using db::DbError;
using db::Statement;

namespace {

using Json = nlohmann::json;

struct Row {
    std::string id;
    std::string blob_path;
};

// Reads rows as two texts; a row whose columns are not both text is passed over.
void collect_rows(Statement& stmt, std::vector<Row>& rows) {
    while (stmt.step()) {
        auto id = stmt.text_strict(0);
        auto path = stmt.text_strict(1);
        if (id && path) rows.push_back({std::move(*id), std::move(*path)});
    }
}

enum class DocState { Ok, Unusable, Locked };

struct OpenedDoc {
    DocState state = DocState::Unusable;
    Json json;
};

// File, fresh key copy, sealed blob, JSON. A locked vault is told apart: it ends a background
// pass instead of marking the row.
OpenedDoc open_document(const vault::Vault& vault, const std::string& path) {
    OpenedDoc out;
    std::vector<std::uint8_t> bytes;
    if (core::read_file_errno(path, bytes) != 0) return out;
    core::Bytes plain;
    try {
        plain = vault::open_with_vault_key(vault, bytes);
    } catch (const vault::VaultLocked&) {
        out.state = DocState::Locked;
        return out;
    } catch (const std::exception&) {
        return out;
    }
    out.json = core::json_read_strict_or_discarded(core::json_text(plain), core::JsonRepeats::LaterWins);
    if (out.json.is_discarded()) out.json = Json();
    else out.state = DocState::Ok;
    core::wipe(plain);
    return out;
}

using core::json_member;

std::string text_or_empty(const Json& j) { return j.is_string() ? j.get<std::string>() : std::string(); }

// The open-time walk: every pending row, each document opened on this thread.
template <class Write>
void open_time_fill(Connection& conn, const vault::Vault& vault, std::string_view column, Write write) {
    std::vector<Row> rows;
    try {
        auto stmt = conn.prepare(fmt::format("SELECT id, blob_path FROM cards WHERE {} IS NULL", checked_name(column)));
        collect_rows(stmt, rows);
    } catch (const std::exception&) {
        return;
    }
    for (const auto& row : rows) {
        OpenedDoc doc = open_document(vault, row.blob_path);
        if (doc.state != DocState::Ok) continue;  // tried again at the next open
        try {
            write(row.id, doc.json);
        } catch (const std::exception&) {
            // Tried again at the next open.
        }
    }
}

// One background pass: select a batch under the lock, derive without it, write the batch
// under the lock in one transaction; again until no row is left.
template <class Value, class Derive, class Bind>
PassEnd batch_pass(Db& db, const vault::Vault& vault, const std::string& select_sql, const std::string& update_sql,
                   Derive derive, Bind bind) {
    for (;;) {
        std::vector<Row> rows;
        try {
            auto conn = db.lock();
            auto stmt = conn->cached(select_sql);
            collect_rows(*stmt, rows);
        } catch (const std::exception&) {
            return PassEnd::Stopped;  // closed, or the query failed
        }
        if (rows.empty()) return PassEnd::Complete;

        std::vector<std::pair<std::string, Value>> values;
        values.reserve(rows.size());
        for (auto& row : rows) {
            OpenedDoc doc = open_document(vault, row.blob_path);
            if (doc.state == DocState::Locked) return PassEnd::Stopped;  // the batch is dropped unwritten
            values.emplace_back(std::move(row.id), derive(doc.state == DocState::Ok ? &doc.json : nullptr));
        }

        std::int64_t written = 0;
        try {
            auto conn = db.lock();
            bool began = true;
            try {
                conn->exec("BEGIN");
            } catch (const DbError&) {
                began = false;
            }
            for (const auto& [id, value] : values) {
                try {
                    auto stmt = conn->cached(update_sql);
                    stmt->bind(1, id);
                    bind(*stmt, value);
                    stmt->run();
                    // A row a save filled meanwhile matches nothing and is done all the same.
                    ++written;
                } catch (const DbError&) {
                    // The row stays NULL and comes back in a later batch.
                }
            }
            if (began) {
                try {
                    conn->exec("COMMIT");
                } catch (const DbError&) {
                    conn->rollback_quietly();
                    written = 0;
                }
            }
        } catch (const std::exception&) {
            return PassEnd::Stopped;
        }
        // Selecting the same rows again would only repeat what just failed.
        if (written == 0) return PassEnd::NoProgress;
    }
}

}  // namespace

void backfill_descriptions(Connection& conn, const vault::Vault& vault) {
    open_time_fill(conn, vault, "description", [&](const std::string& id, const Json& doc) {
        auto [description, personality, scenario] = storage::card_text_fields(json_member(doc, "data"));
        auto stmt = conn.cached("UPDATE cards SET description=?2, personality=?3, scenario=?4 WHERE id=?1");
        stmt->bind_all(id, description, personality, scenario);
        stmt->run();
    });
}

void backfill_search_text(Connection& conn, const vault::Vault& vault) {
    open_time_fill(conn, vault, "search_text", [&](const std::string& id, const Json& doc) {
        auto stmt = conn.cached("UPDATE cards SET search_text=?2 WHERE id=?1");
        stmt->bind_all(id, storage::card_search_text(doc));
        stmt->run();
    });
}

PassEnd backfill_column(Db& db, const vault::Vault& vault, std::string_view table, std::string_view column,
                        const DeriveRule& rule) {
    const std::string select_sql = fmt::format("SELECT id, blob_path FROM {} WHERE {} IS NULL LIMIT {}",
                                               checked_name(table), checked_name(column), kBackfillBatch);
    // Only while still NULL: a save between the batch's query and its update has written the
    // value from the newer document, which the one read here must not replace.
    const std::string update_sql = fmt::format("UPDATE {} SET {}=?2 WHERE id=?1 AND {} IS NULL", table, column, column);
    return batch_pass<std::string>(
        db, vault, select_sql, update_sql,
        [&](const Json* doc) { return doc ? rule.derive(*doc) : rule.unusable; },
        [](Statement& stmt, const std::string& value) { stmt.bind(2, value); });
}

PassEnd backfill_ovik_bg(Db& db, const vault::Vault& vault) {
    return batch_pass<storage::CardSiteFields>(
        db, vault, fmt::format("SELECT id, blob_path FROM cards WHERE ovik_indexed IS NULL LIMIT {}", kBackfillBatch),
        "UPDATE cards SET ovik_id=?2, ovik_version_id=?3, ovik_version_num=?4, ovik_indexed=1 "
        "WHERE id=?1 AND ovik_indexed IS NULL",
        [](const Json* doc) { return doc ? storage::card_site_fields(*doc) : storage::CardSiteFields{}; },
        [](Statement& stmt, const storage::CardSiteFields& f) {
            stmt.bind(2, f.ovik_id).bind(3, f.version_id).bind(4, f.version_num);
        });
}

void run_backfills(const BackfillContext& ctx) {
    const DeriveRule features{[](const Json& doc) { return storage::card_features_text(json_member(doc, "data")); },
                              "{}"};
    const DeriveRule char_name{
        [](const Json& doc) { return text_or_empty(json_member(json_member(doc, "data"), "name")); }, ""};
    const DeriveRule notes{[](const Json& doc) { return text_or_empty(json_member(json_member(doc, "org"), "notes")); },
                           ""};
    const DeriveRule extras{[](const Json& doc) { return storage::card_extras(json_member(doc, "data")); }, ""};
    const DeriveRule temp_persona{[](const Json& doc) { return storage::vode_temp_persona(doc).value_or(""); }, ""};
    const DeriveRule group_size{[](const Json& doc) { return std::to_string(storage::vode_group_size(doc)); }, "0"};

    // A pass that ends early leaves its rows NULL for the next open; the later passes still run.
    backfill_column(ctx.db, ctx.vault, "cards", "features", features);
    backfill_ovik_bg(ctx.db, ctx.vault);
    backfill_column(ctx.db, ctx.vault, "cards", "char_name", char_name);
    backfill_column(ctx.db, ctx.vault, "cards", "notes", notes);

    // The page lists these three columns, so it is told when any of them may change.
    const bool announce = column_has_nulls(ctx.db, "cards", "extras") ||
                          column_has_nulls(ctx.db, "chats", "temp_persona") ||
                          column_has_nulls(ctx.db, "chats", "group_size");

    backfill_column(ctx.db, ctx.vault, "cards", "extras", extras);
    backfill_column(ctx.db, ctx.vault, "chats", "temp_persona", temp_persona);
    backfill_column(ctx.db, ctx.vault, "chats", "group_size", group_size);

    if (announce && ctx.emit) {
        try {
            ctx.emit("ovik:cards-reindexed", ipc::EventPayload{{"from", "db"}});
        } catch (const std::exception&) {
            // The page is gone.
        }
    }
    // Sync reconciles the library here once it exists; until then there is nothing to ask.
}

void Backfills::start(BackfillContext ctx) {
    {
        std::lock_guard lock(mutex_);
        ++queued_;
    }
    runtime_.post_blocking([this, ctx = std::move(ctx)] {
        {
            std::lock_guard lock(mutex_);
            --queued_;
            if (runtime_.stopping()) {
                changed_.notify_all();
                return;  // the program is closing: the rest waits for the next open
            }
            ++running_;
        }
        try {
            run_backfills(ctx);
        } catch (...) {
            std::cerr << "[library] a backfill failed: " << ovik::error_text(std::current_exception()) << "\n";
        }
        after_passes_.run();
        std::lock_guard lock(mutex_);
        --running_;
        changed_.notify_all();
    });
}

void Backfills::wait() {
    std::unique_lock lock(mutex_);
    // Work queued when the runtime stopped never runs, so the stop is looked at again now and
    // then rather than waited for.
    while (!(running_ == 0 && (queued_ == 0 || runtime_.stopping())))
        changed_.wait_for(lock, std::chrono::milliseconds(50));
}

}  // namespace ovik::library
