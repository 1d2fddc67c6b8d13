/*
 * Reads the rows an export is planned from, through a second connection to the vault's database
 * file. export_index_read takes the file's path from the program's connection, opens the snapshot,
 * and runs its SELECTs inside one transaction so that cards, filings, documents and folders agree
 * with each other. The connection travels in the result, and export_index_release ends its
 * transaction.
 */
#include "backup/export_index.hpp"

#include <sqlite3.h>

#include <cctype>
#include <iostream>

#include <fmt/format.h>

#include "backup/document_kinds.hpp"
#include "backup/vault_db_open.hpp"
#include "core/error.hpp"
#include "storage/card_names.hpp"
#include "storage/card_org.hpp"

namespace ovik::backup {
namespace {

// `where` is pasted into the SQL, so it must be built from fixed text, as both callers do, never
// from stored or user input. A top-level folder keeps a JSON null as parent_id.
nlohmann::json folders_read_all(db::Connection& conn, const std::string& where) {
    nlohmann::json out = nlohmann::json::array();
    auto st = conn.prepare("SELECT id, parent_id, name, sort_order, created_at, hidden, show_nested, kind FROM folders "
                           "WHERE " + where + " ORDER BY sort_order, name");
    while (st.step()) {
        out.push_back({{"id", st.get_text(0)},
                       {"parent_id", st.is_null(1) ? nlohmann::json(nullptr) : nlohmann::json(st.get_text(1))},
                       {"name", st.get_text(2)},
                       {"sort_order", st.get_int64(3)},
                       {"created_at", st.get_int64(4)},
                       {"hidden", st.get_int64(5) != 0},
                       {"show_nested", st.get_int64(6) != 0},
                       {"kind", st.get_text(7)}});
    }
    return out;
}

std::vector<CardRow> cards_read(db::Connection& snap) {
    std::vector<CardRow> cards;
    auto st = snap.prepare("SELECT id, name, blob_path, folder_id, created_at, updated_at, image, favorite, tags, "
                           "notes, char_name FROM cards ORDER BY rowid");
    while (st.step()) {
        CardRow r;
        r.id = st.get_text(0);
        // Column 10 is char_name, selected last and used only to work out the shown name.
        r.name = storage::shown_name(st.get_text(1), st.get_text_opt(10));
        r.blob_path = st.get_text(2);
        r.folder_id = st.get_text_opt(3);
        r.created_at = st.get_int64(4);
        r.updated_at = st.get_int64(5);
        r.image = st.get_text_opt(6);
        r.favorite = st.get_int64(7) != 0;
        r.tags = storage::tags_split(st.get_text_opt(8));
        r.notes = st.get_text_opt(9);
        cards.push_back(std::move(r));
    }
    return cards;
}

// A failure counts as "not WAL", which makes the caller end the transaction early instead of
// risking blocked writers.
bool journal_is_wal(db::Connection& snap) {
    try {
        auto st = snap.prepare("PRAGMA journal_mode");
        if (!st.step()) return false;
        std::string mode = st.get_text(0);
        // The cast matters: tolower is undefined for negative char values.
        for (char& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return mode == "wal";
    } catch (const std::exception& e) {
        std::cerr << "[backup] export: journal mode unknown, reading without a snapshot: " << e.what() << "\n";
        return false;
    }
}

}  // namespace

ExportIndex export_index_read(const JobContext& ctx) {
    std::string db_path;
    {
        // The lock covers only the path lookup, so the program can go on using its connection
        // during the reads below. The path is copied because its buffer belongs to SQLite.
        auto conn = ctx.db.lock();
        const char* f = sqlite3_db_filename(conn->handle(), "main");
        // SQLite gives an empty name for an in-memory or temporary database, which a second
        // connection could not open.
        if (!f || !*f) throw Error("db not initialized");
        db_path = f;
    }
    ExportIndex out;
    out.snap = vault_db_open(db_path, ctx.vault);
    db::Connection& snap = *out.snap;
    // query_only makes any write through this connection fail. A plain BEGIN takes no snapshot
    // yet; the first SELECT, in cards_read, fixes the state the later ones see.
    snap.exec("PRAGMA query_only = 1; BEGIN;");

    out.cards = cards_read(snap);
    for (const char* kind : {"lorebook", "generator", "doc_style"}) {
        auto st = snap.prepare("SELECT item_id, folder_id FROM folder_items WHERE kind=?1 ORDER BY item_id");
        st.bind(1, kind);
        while (st.step()) out.folder_items.push_back({{"folder_id", st.get_text(1)}, {"item_id", st.get_text(0)}, {"kind", kind}});
    }
    // Sized up front so that a kind without rows still has its list, since plan_documents indexes
    // by the same k.
    out.items.resize(std::size(kDocumentKinds));
    for (std::size_t k = 0; k < std::size(kDocumentKinds); ++k) {
        const DocumentKind& kind = kDocumentKinds[k];
        // Table and column names cannot be bound as parameters; these come from the fixed
        // kDocumentKinds table.
        auto st = snap.prepare(fmt::format("SELECT id, {}, blob_path FROM {} ORDER BY rowid", kind.name_column, kind.table));
        while (st.step()) out.items[k].push_back({st.get_text(0), st.get_text_opt(1), st.get_text(2)});
    }
    out.folders = folders_read_all(snap, "kind='card'");
    for (const char* kind : {"lorebook", "generator", "doc_style"})
        for (auto& f : folders_read_all(snap, fmt::format("kind='{}'", kind))) out.folders_other.push_back(std::move(f));

    // Only WAL keeps a reader from blocking the program's writers.
    if (!journal_is_wal(snap)) export_index_release(snap);
    // Under WAL the transaction is still open here, and the holder of the result ends it with
    // export_index_release.
    return out;
}

void export_index_release(db::Connection& snap) {
    try {
        snap.exec("COMMIT");
    } catch (const std::exception&) {
        // Ended already (outside WAL the index read ends it); a read transaction loses nothing.
    }
}

}  // namespace ovik::backup
