// The numbered schema steps. Every CREATE carries IF NOT EXISTS except step 17's rebuild of
// idx_cards_list, which drops the index first in the same transaction.
#include "db/migrations.hpp"

namespace ovik::db {
namespace {

// Keep versions in rising order: run_steps raises its version as it goes and would skip a lower
// number placed later. Version 1 is the baseline, so the list starts at 2. The SQL runs inside a
// transaction opened by apply_step, so a step must hold no BEGIN or COMMIT. ADD COLUMN has no IF
// NOT EXISTS form and fails when repeated; the stored version prevents that. The "pending" indexes
// hold only rows whose column is still NULL, so they shrink as values are filled in. Step 17 drops
// idx_cards_list because IF NOT EXISTS would keep the one from step 15, which lacks extras.
constexpr Migration kMigrations[] = {
    {2, "cards_add_search_text", "ALTER TABLE cards ADD COLUMN search_text TEXT;"},
    {3, "cards_reindex_search_text", "UPDATE cards SET search_text = NULL;"},
    {4, "card_snapshots_table", R"SQL(
CREATE TABLE IF NOT EXISTS card_snapshots (
    id       INTEGER PRIMARY KEY AUTOINCREMENT,
    card_id  TEXT NOT NULL,
    ts       INTEGER NOT NULL,
    blob     TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_card_snapshots_card ON card_snapshots(card_id, id);
)SQL"},
    {5, "vec_chunks_table", R"SQL(
CREATE TABLE IF NOT EXISTS vec_chunks (
    vode_id  TEXT NOT NULL,
    key      TEXT NOT NULL,
    blob     TEXT NOT NULL,
    PRIMARY KEY (vode_id, key)
) WITHOUT ROWID;
)SQL"},
    {6, "cards_add_features", "ALTER TABLE cards ADD COLUMN features TEXT;"},
    {7, "cards_add_ovik_site", R"SQL(
ALTER TABLE cards ADD COLUMN ovik_id TEXT;
ALTER TABLE cards ADD COLUMN ovik_version_id INTEGER;
ALTER TABLE cards ADD COLUMN ovik_version_num INTEGER;
ALTER TABLE cards ADD COLUMN ovik_indexed INTEGER;
ALTER TABLE cards ADD COLUMN site_scanned INTEGER;
ALTER TABLE cards ADD COLUMN update_status TEXT;
ALTER TABLE cards ADD COLUMN update_version_num INTEGER;
CREATE INDEX IF NOT EXISTS idx_cards_ovik_id ON cards(ovik_id);
)SQL"},
    {8, "import_log_table", R"SQL(
CREATE TABLE IF NOT EXISTS import_log (
    id        INTEGER PRIMARY KEY,
    run_id    TEXT NOT NULL,
    at        INTEGER NOT NULL,
    source    TEXT,
    name      TEXT,
    creator   TEXT,
    outcome   TEXT NOT NULL,
    card_id   TEXT,
    match_id  TEXT,
    detail    TEXT
);
CREATE INDEX IF NOT EXISTS idx_import_log_at ON import_log(at);
CREATE INDEX IF NOT EXISTS idx_import_log_run ON import_log(run_id);
)SQL"},
    {9, "forge_sessions_table", R"SQL(
CREATE TABLE IF NOT EXISTS forge_sessions (
    id          TEXT PRIMARY KEY,
    name        TEXT NOT NULL,
    blob_path   TEXT NOT NULL,
    saved_id    TEXT,
    msg_count   INTEGER NOT NULL DEFAULT 0,
    has_card    INTEGER NOT NULL DEFAULT 0,
    created_at  INTEGER NOT NULL,
    updated_at  INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_forge_sessions_updated ON forge_sessions(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_forge_sessions_saved ON forge_sessions(saved_id);
)SQL"},
    {10, "forge_sessions_mode", R"SQL(
ALTER TABLE forge_sessions ADD COLUMN mode TEXT NOT NULL DEFAULT 'card';
ALTER TABLE forge_sessions ADD COLUMN subject_id TEXT;
CREATE INDEX IF NOT EXISTS idx_forge_sessions_subject ON forge_sessions(subject_id);
)SQL"},
    {11, "stories_table", R"SQL(
CREATE TABLE IF NOT EXISTS stories (
    id           TEXT PRIMARY KEY,
    name         TEXT NOT NULL,
    blob_path    TEXT NOT NULL,
    page_count   INTEGER NOT NULL DEFAULT 0,
    source_kind  TEXT NOT NULL DEFAULT 'plot',
    created_at   INTEGER NOT NULL,
    updated_at   INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_stories_updated ON stories(updated_at DESC);
)SQL"},
    {12, "folders_kind_and_items", R"SQL(
ALTER TABLE folders ADD COLUMN kind TEXT NOT NULL DEFAULT 'card';
CREATE INDEX IF NOT EXISTS idx_folders_kind ON folders(kind);
CREATE TABLE IF NOT EXISTS folder_items (
    kind       TEXT NOT NULL,
    item_id    TEXT NOT NULL,
    folder_id  TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
    PRIMARY KEY (kind, item_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_folder_items_folder ON folder_items(folder_id);
)SQL"},
    {13, "cards_add_char_name", "ALTER TABLE cards ADD COLUMN char_name TEXT;"},
    {14, "chats_add_note", "ALTER TABLE chats ADD COLUMN note TEXT;"},
    {15, "cards_list_index", R"SQL(
CREATE INDEX IF NOT EXISTS idx_cards_list ON cards(
    folder_id, updated_at, id, name, char_name, creator, spec_source, favorite, image, created_at,
    tags, notes, features, ovik_id, ovik_version_num, update_status, update_version_num
);
)SQL"},
    {16, "cards_pending_backfill", R"SQL(
CREATE INDEX IF NOT EXISTS idx_cards_pending_description ON cards(id) WHERE description IS NULL;
CREATE INDEX IF NOT EXISTS idx_cards_pending_search_text ON cards(id) WHERE search_text IS NULL;
CREATE INDEX IF NOT EXISTS idx_cards_pending_notes ON cards(id) WHERE notes IS NULL;
CREATE INDEX IF NOT EXISTS idx_cards_pending_features ON cards(id) WHERE features IS NULL;
CREATE INDEX IF NOT EXISTS idx_cards_pending_ovik ON cards(id) WHERE ovik_indexed IS NULL;
CREATE INDEX IF NOT EXISTS idx_cards_pending_char_name ON cards(id) WHERE char_name IS NULL;
)SQL"},
    {17, "cards_extras_chats_temp_persona", R"SQL(
ALTER TABLE cards ADD COLUMN extras TEXT;
ALTER TABLE chats ADD COLUMN temp_persona TEXT;
DROP INDEX IF EXISTS idx_cards_list;
CREATE INDEX idx_cards_list ON cards(
    folder_id, updated_at, id, name, char_name, creator, spec_source, favorite, image, created_at,
    tags, notes, features, ovik_id, ovik_version_num, update_status, update_version_num, extras
);
CREATE INDEX IF NOT EXISTS idx_cards_pending_extras ON cards(id) WHERE extras IS NULL;
CREATE INDEX IF NOT EXISTS idx_chats_pending_temp_persona ON chats(id) WHERE temp_persona IS NULL;
)SQL"},
    {18, "chats_add_art", "ALTER TABLE chats ADD COLUMN art TEXT;"},
    {19, "chats_add_group_size", R"SQL(
ALTER TABLE chats ADD COLUMN group_size INTEGER;
CREATE INDEX IF NOT EXISTS idx_chats_pending_group_size ON chats(id) WHERE group_size IS NULL;
)SQL"},
    {20, "vode_preview_table", R"SQL(
CREATE TABLE IF NOT EXISTS vode_preview (
    vode_id  TEXT PRIMARY KEY REFERENCES chats(id) ON DELETE CASCADE,
    at       INTEGER NOT NULL,
    preview  TEXT NOT NULL
);
)SQL"},
    {21, "cards_blob_path_index", "CREATE INDEX IF NOT EXISTS idx_cards_blob ON cards(id, blob_path);"},
    {22, "sync_tables", R"SQL(
CREATE TABLE IF NOT EXISTS sync_items (
    kind         TEXT NOT NULL,
    id           TEXT NOT NULL,
    ver          INTEGER NOT NULL,
    hash         TEXT NOT NULL,
    parent_hash  TEXT,
    history      TEXT NOT NULL DEFAULT '',
    deleted      INTEGER NOT NULL DEFAULT 0,
    at           INTEGER NOT NULL,
    device       TEXT NOT NULL,
    event        TEXT,
    stamp        TEXT,
    PRIMARY KEY (kind, id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS sync_peers (
    device    TEXT PRIMARY KEY,
    last_seq  INTEGER NOT NULL,
    at        INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS sync_state (
    key    TEXT PRIMARY KEY,
    value  TEXT NOT NULL
) WITHOUT ROWID;
)SQL"},
    {23, "sync_trash_conflicts", R"SQL(
CREATE TABLE IF NOT EXISTS sync_trash (
    n       INTEGER PRIMARY KEY,
    kind    TEXT NOT NULL,
    id      TEXT NOT NULL,
    at      INTEGER NOT NULL,
    why     TEXT NOT NULL,
    device  TEXT,
    body    TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_conflicts (
    id            TEXT PRIMARY KEY,
    kind          TEXT NOT NULL,
    item          TEXT NOT NULL,
    reason        TEXT NOT NULL,
    at            INTEGER NOT NULL,
    mine          INTEGER NOT NULL,
    loser_device  TEXT NOT NULL,
    winner_hash   TEXT NOT NULL,
    loser_hash    TEXT NOT NULL,
    body          TEXT,
    branch        TEXT,
    resolved_at   INTEGER,
    choice        TEXT
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS sync_heads (
    kind  TEXT NOT NULL,
    id    TEXT NOT NULL,
    hash  TEXT NOT NULL,
    head  TEXT NOT NULL,
    PRIMARY KEY (kind, id, hash)
);
)SQL"},
};

}  // namespace

// The span views a constant array that lives as long as the program, so callers may keep it. A
// database at version 20 with a target of 23 gets steps 21, 22 and 23 from it; one already at 23
// gets none. Changing the SQL of an old step therefore reaches only databases still below its
// number, and a schema change for the others needs a new step at the end. SCHEMA_VERSION must rise
// with that step, since run_migrations passes it as the target and run_steps skips anything above
// it.
std::span<const Migration> migrations() { return kMigrations; }

}  // namespace ovik::db
