/*
 * Brings a new database, or one that already has some of the tables, to the starting schema. The
 * script creates what is absent but leaves an existing table as it is, so the column additions run
 * after it to supply what such a table lacks. A column that is already there shows up as a
 * failure, which is recognised by its text and passed over.
 */
#include "db/schema_baseline.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "db/connection.hpp"

namespace ovik::db {

const std::string_view kBaselineScript = R"SQL(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS folders (
    id          TEXT PRIMARY KEY,
    parent_id   TEXT REFERENCES folders(id) ON DELETE CASCADE,
    name        TEXT NOT NULL,
    sort_order  INTEGER NOT NULL DEFAULT 0,
    created_at  INTEGER NOT NULL,
    hidden      INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_folders_parent ON folders(parent_id);

CREATE TABLE IF NOT EXISTS cards (
    id           TEXT PRIMARY KEY,
    folder_id    TEXT REFERENCES folders(id) ON DELETE SET NULL,
    name         TEXT NOT NULL,
    creator      TEXT,
    spec_source  TEXT,
    favorite     INTEGER NOT NULL DEFAULT 0,
    blob_path    TEXT NOT NULL,
    image        TEXT,
    tags         TEXT,
    notes        TEXT,
    description  TEXT,
    personality  TEXT,
    scenario     TEXT,
    created_at   INTEGER NOT NULL,
    updated_at   INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_cards_folder ON cards(folder_id);

CREATE TABLE IF NOT EXISTS tags (
    id    TEXT PRIMARY KEY,
    name  TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS card_tags (
    card_id  TEXT NOT NULL REFERENCES cards(id) ON DELETE CASCADE,
    tag_id   TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    PRIMARY KEY (card_id, tag_id)
);

CREATE TABLE IF NOT EXISTS collections (
    id          TEXT PRIMARY KEY,
    name        TEXT NOT NULL,
    created_at  INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS collection_cards (
    collection_id  TEXT NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
    card_id        TEXT NOT NULL REFERENCES cards(id) ON DELETE CASCADE,
    PRIMARY KEY (collection_id, card_id)
);

CREATE TABLE IF NOT EXISTS chats (
    id          TEXT PRIMARY KEY,
    card_id     TEXT NOT NULL REFERENCES cards(id) ON DELETE CASCADE,
    title       TEXT,
    blob_path   TEXT NOT NULL,
    msg_count   INTEGER NOT NULL DEFAULT 0,
    created_at  INTEGER NOT NULL,
    updated_at  INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chats_card ON chats(card_id);

CREATE VIRTUAL TABLE IF NOT EXISTS cards_fts USING fts5(
    name, creator, tags,
    content='cards', content_rowid='rowid'
);

CREATE TABLE IF NOT EXISTS worldbooks (
    id           TEXT PRIMARY KEY,
    name         TEXT NOT NULL,
    blob_path    TEXT NOT NULL,
    entry_count  INTEGER NOT NULL DEFAULT 0,
    created_at   INTEGER NOT NULL,
    updated_at   INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS settings (
    key   TEXT PRIMARY KEY,
    blob  TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS card_snapshots (
    id       INTEGER PRIMARY KEY AUTOINCREMENT,
    card_id  TEXT NOT NULL,
    ts       INTEGER NOT NULL,
    blob     TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_card_snapshots_card ON card_snapshots(card_id, id);
)SQL";

// On a new database the script has already made the first seven columns, so those additions fail
// as duplicates and only show_nested is added; the script does not contain it. The NOT NULL
// additions need their non-NULL DEFAULT, or SQLite rejects them; existing rows then read 0.
const std::string_view kBaselineAdditions[8] = {
    "ALTER TABLE cards ADD COLUMN image TEXT",
    "ALTER TABLE cards ADD COLUMN tags TEXT",
    "ALTER TABLE cards ADD COLUMN notes TEXT",
    "ALTER TABLE cards ADD COLUMN description TEXT",
    "ALTER TABLE cards ADD COLUMN personality TEXT",
    "ALTER TABLE cards ADD COLUMN scenario TEXT",
    "ALTER TABLE folders ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE folders ADD COLUMN show_nested INTEGER NOT NULL DEFAULT 0",
};

// SQLite reports this failure under its general error code, so only the text, such as "duplicate
// column name: image", tells it apart.
bool is_duplicate_column(std::string_view error_text) {
    std::string text(error_text);
    // The unsigned char parameter matters: std::tolower is undefined for the negative values that
    // non-ASCII bytes can have as plain char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text.find("duplicate column") != std::string::npos;
}

void tolerate_duplicate_column(Connection& conn, std::string_view sql) {
    try {
        conn.exec(std::string(sql));
    } catch (const DbError& e) {
        // Other failures, such as a missing table, reach the caller unchanged.
        if (!is_duplicate_column(e.what())) throw;
    }
}

// Statements that finished before a failure stay applied; a later run passes over them through IF
// NOT EXISTS and the duplicate check.
void apply_baseline(Connection& conn) {
    conn.exec(std::string(kBaselineScript));
    for (auto sql : kBaselineAdditions) tolerate_duplicate_column(conn, sql);
}

}  // namespace ovik::db
