#include "backup/restore_commit.hpp"

#include <cctype>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "backup/spare_files.hpp"
#include "backup/staging.hpp"
#include "core/atomic_write.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/path_facts.hpp"
#include "db/content_write.hpp"
#include "db/db.hpp"
#include "db/open.hpp"
#include "library/restore_journal.hpp"
#include "media/image_store.hpp"
#include "vault/wipe_guard.hpp"

namespace ovik::backup {
namespace {

namespace fs = std::filesystem;

struct StagedFile {
    std::string dest;
    std::string staged;
    std::optional<std::string> thumb;
};

// The copy statements, in order; the ones with ?1 take the commit time. `from` is the staged
// table each reads.
struct Copy {
    std::string_view from;
    const char* sql;
    bool now;
};
constexpr Copy kCopies[] = {
    {"folders",
     "INSERT INTO main.folders (id, parent_id, name, sort_order, created_at, hidden, show_nested, kind) "
     "SELECT id, parent_id, name, 0, created_at, hidden, show_nested, kind FROM st.folders WHERE true ORDER BY seq "
     "ON CONFLICT(id) DO UPDATE SET parent_id=excluded.parent_id, name=excluded.name, hidden=excluded.hidden, "
     "show_nested=excluded.show_nested, kind=excluded.kind",
     false},
    {"cards",
     "UPDATE main.cards AS c SET folder_id=s.folder_id, name=s.name, char_name=s.char_name, creator=s.creator, "
     "spec_source=s.spec_source, favorite=s.favorite, blob_path=s.blob_path, tags=s.tags, notes=s.notes, "
     "description=s.description, personality=s.personality, scenario=s.scenario, search_text=s.search_text, "
     "features=s.features, extras=s.extras, ovik_id=s.ovik_id, ovik_version_id=s.ovik_version_id, "
     "ovik_version_num=s.ovik_version_num, image=COALESCE(s.image, c.image), "
     "created_at=COALESCE(s.created_at, c.created_at), updated_at=COALESCE(s.updated_at, ?1), "
     "update_status=CASE WHEN s.ovik_id IS c.ovik_id AND s.ovik_version_id IS c.ovik_version_id "
     "THEN c.update_status ELSE NULL END, "
     "update_version_num=CASE WHEN s.ovik_id IS c.ovik_id AND s.ovik_version_id IS c.ovik_version_id "
     "THEN c.update_version_num ELSE NULL END, ovik_indexed=1 "
     "FROM st.cards AS s WHERE s.id=c.id",
     true},
    {"cards",
     "INSERT INTO main.cards (id, folder_id, name, char_name, creator, spec_source, favorite, blob_path, image, tags, "
     "notes, description, personality, scenario, search_text, features, ovik_id, ovik_version_id, ovik_version_num, "
     "ovik_indexed, extras, created_at, updated_at) "
     "SELECT id, folder_id, name, char_name, creator, spec_source, favorite, blob_path, image, tags, notes, "
     "description, personality, scenario, search_text, features, ovik_id, ovik_version_id, ovik_version_num, 1, "
     "extras, COALESCE(created_at, ?1), COALESCE(updated_at, ?1) FROM st.cards "
     "WHERE id NOT IN (SELECT id FROM main.cards)",
     true},
    {"chats",
     "DELETE FROM main.vode_preview WHERE vode_id IN (SELECT id FROM st.chats)", false},
    {"chats",
     "UPDATE main.chats AS c SET card_id=s.card_id, title=s.title, blob_path=s.blob_path, msg_count=s.msg_count, "
     "note=s.note, temp_persona=s.temp_persona, art=s.art, group_size=s.group_size, "
     "created_at=COALESCE(s.created_at, c.created_at), updated_at=COALESCE(s.updated_at, ?1) "
     "FROM st.chats AS s WHERE s.id=c.id",
     true},
    {"chats",
     "INSERT INTO main.chats (id, card_id, title, blob_path, msg_count, created_at, updated_at, note, temp_persona, "
     "art, group_size) SELECT id, card_id, title, blob_path, msg_count, COALESCE(created_at, ?1), "
     "COALESCE(updated_at, ?1), note, temp_persona, art, group_size FROM st.chats "
     "WHERE id NOT IN (SELECT id FROM main.chats)",
     true},
    {"worldbooks",
     "INSERT INTO main.worldbooks (id, name, blob_path, entry_count, created_at, updated_at) "
     "SELECT id, name, blob_path, entry_count, at, at FROM st.worldbooks WHERE true "
     "ON CONFLICT(id) DO UPDATE SET name=excluded.name, blob_path=excluded.blob_path, "
     "entry_count=excluded.entry_count, updated_at=excluded.updated_at",
     false},
    {"forge_sessions",
     "INSERT INTO main.forge_sessions (id, name, blob_path, saved_id, msg_count, has_card, created_at, updated_at, "
     "mode, subject_id) SELECT id, name, blob_path, saved_id, msg_count, has_card, created_at, updated_at, mode, "
     "subject_id FROM st.forge_sessions WHERE true ON CONFLICT(id) DO UPDATE SET name=excluded.name, "
     "blob_path=excluded.blob_path, saved_id=excluded.saved_id, msg_count=excluded.msg_count, "
     "has_card=excluded.has_card, updated_at=excluded.updated_at, mode=excluded.mode, subject_id=excluded.subject_id",
     false},
    {"stories",
     "INSERT INTO main.stories (id, name, blob_path, page_count, source_kind, created_at, updated_at) "
     "SELECT id, name, blob_path, page_count, source_kind, created_at, updated_at FROM st.stories WHERE true "
     "ON CONFLICT(id) DO UPDATE SET name=excluded.name, blob_path=excluded.blob_path, "
     "page_count=excluded.page_count, source_kind=excluded.source_kind, updated_at=excluded.updated_at",
     false},
    {"snapshots",
     "INSERT INTO main.card_snapshots (card_id, ts, blob) SELECT card_id, ts, blob FROM st.snapshots ORDER BY seq",
     false},
    {"items",
     "INSERT INTO main.folder_items (kind, item_id, folder_id) SELECT kind, item_id, folder_id FROM st.items "
     "WHERE true ON CONFLICT(kind, item_id) DO UPDATE SET folder_id=excluded.folder_id",
     false},
};

// A flush per file costs the disk a journal commit each (about a millisecond); past a few
// dozen files one flush of the whole file system is the shorter wait.
constexpr std::size_t kFlushEachUpTo = 32;

// Makes `files` and the entries of `folders` durable before the step that relies on them; a
// commit of more than kFlushEachUpTo files flushes the file system `on` (a path on it) instead.
void flush_written(const std::string& on, std::size_t moves, const std::vector<std::string>& files,
                   const std::set<std::string>& folders) {
    if (moves > kFlushEachUpTo) {
        core::sync_file_system(on);
        return;
    }
    core::sync_written(files, std::vector<std::string>(folders.begin(), folders.end()));
}

// The folder a move puts a file in, and the folder holding each one it is about to create.
void folders_changed_by(const fs::path& folder, std::set<std::string>& out) {
    out.insert(folder.string());
    for (fs::path p = folder; p.has_parent_path() && p.parent_path() != p && !core::entry_exists(p.string());
         p = p.parent_path())
        out.insert(p.parent_path().string());
}

void emit(Progress& p) {
    p.last_emit = p.now ? p.now() : std::chrono::steady_clock::now();
    if (p.ctx && p.ctx->on_progress) p.ctx->on_progress(p);
}

// The staged tables that hold rows, in one query: a copy from an empty one is not even prepared
// (a synced batch of one card fills two of the nine). `attached`: `conn` sees the stage as `st`,
// else it is the stage's own connection.
std::set<std::string, std::less<>> staged_tables_filled(db::Connection& conn, bool attached) {
    const auto query_of = [](std::string_view prefix) {
        std::set<std::string_view> tables{"settings"};
        for (const Copy& c : kCopies) tables.insert(c.from);
        std::string q;
        for (const auto t : tables) {
            if (!q.empty()) q += " UNION ALL ";
            q += fmt::format("SELECT '{0}' WHERE EXISTS(SELECT 1 FROM {1}{0})", t, prefix);
        }
        return q;
    };
    static const std::string own = query_of(""), through_st = query_of("st.");
    std::set<std::string, std::less<>> out;
    if (attached) {
        for (auto st = conn.prepare(through_st); st.step();) out.insert(st.get_text(0));
    } else {
        for (auto st = conn.cached(own); st->step();) out.insert(st->get_text(0));
    }
    return out;
}

// Where a commit's copies read the staged rows: attached as `st` to the vault's connection for
// the transaction (`attach`, its text wiped after), or, for a stage in memory, read from the
// stage's own connection (`rows`) a row at a time, each copy's `st.` table replaced by that row's
// values. The second needs no attach, which costs a small batch more than its copies and makes
// the vault's connection prepare its statements again; the copies stay prepared.
struct StagedSource {
    std::string attach;
    db::Connection* rows = nullptr;
};

// The first parameter a staged row's values bind to: clear of a copy's own ?1.
constexpr int kRowParam = 101;

// `sql` with `st.{table}` read from one row of values bound from kRowParam on, named `columns`.
std::string sql_for_one_row(std::string_view sql, std::string_view table, const std::vector<std::string>& columns) {
    std::string row = "(SELECT ";
    for (std::size_t i = 0; i < columns.size(); ++i)
        row += fmt::format("{}?{} AS {}", i ? ", " : "", kRowParam + static_cast<int>(i), columns[i]);
    row += ")";
    const std::string name = fmt::format("st.{}", table);
    const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    std::string out;
    std::size_t at = 0;
    for (std::size_t pos = sql.find(name); pos != std::string_view::npos; pos = sql.find(name, pos + 1)) {
        const std::size_t end = pos + name.size();
        if ((pos > 0 && (word(sql[pos - 1]) || sql[pos - 1] == '.')) || (end < sql.size() && word(sql[end]))) continue;
        out.append(sql.substr(at, pos - at)).append(row);
        at = end;
    }
    return out.append(sql.substr(at));
}

// Runs one copy of the staged rows of `table`; `now` binds ?1.
void copy_run(db::Connection& conn, const StagedSource& source, std::string_view sql, std::string_view table,
              std::optional<std::int64_t> now) {
    if (!source.rows) {
        auto st = conn.prepare(sql);
        if (now) st.bind(1, *now);
        st.run();
        return;
    }
    auto rows = source.rows->cached(fmt::format("SELECT * FROM {} ORDER BY rowid", table));
    const int n = rows->column_count();
    std::vector<std::string> columns;
    for (int i = 0; i < n; ++i) columns.push_back(rows->column_name(i));
    auto st = conn.cached(sql_for_one_row(sql, table, columns));
    while (rows->step()) {
        if (now) st->bind(1, *now);
        for (int i = 0; i < n; ++i) {
            const int rc = sqlite3_bind_value(st->handle(), kRowParam + i, sqlite3_column_value(rows->handle(), i));
            if (rc != SQLITE_OK) throw db::DbError(sqlite3_errstr(rc), rc);
        }
        st->run();
        st->reset();
    }
}

// The database phase: one lock hold, one transaction. `mark` runs after the copies, `last`
// after the settings.
void copy_rows(const JobContext& ctx, StagedSource source,
               const std::function<void(db::Connection&, const StagedSource&)>& mark, const CommitLast& last) {
    const vault::WipeGuard wipe(source.attach);
    std::set<std::string, std::less<>> filled;
    if (source.rows) filled = staged_tables_filled(*source.rows, false);
    // Folders and filings may name a folder staged after them or none here: they are copied with
    // the keys unchecked. Other rows name what is here already, and keep the keys checked, so the
    // connection keeps its prepared statements (switching the keys makes it prepare every one of
    // them again).
    const bool keys_off = !source.rows || filled.contains("folders") || filled.contains("items");
    auto conn = ctx.db.lock();
    if (keys_off) conn->exec("PRAGMA foreign_keys = OFF;");
    bool attached = false;
    bool began = false;
    try {
        if (!source.rows) {
            conn->exec(source.attach);
            attached = true;
        }
        conn->exec("BEGIN IMMEDIATE");
        began = true;
        if (!source.rows) filled = staged_tables_filled(*conn, true);
        const auto now = static_cast<std::int64_t>(core::now_secs());
        for (const Copy& c : kCopies)
            if (filled.contains(c.from)) copy_run(*conn, source, c.sql, c.from, c.now ? std::optional(now) : std::nullopt);
        mark(*conn, source);
        if (filled.contains("settings"))
            copy_run(*conn, source,
                     "INSERT INTO settings (key, blob) SELECT key, blob FROM st.settings WHERE true "
                     "ON CONFLICT(key) DO UPDATE SET blob=excluded.blob",
                     "settings", std::nullopt);
        if (last) last(*conn);
        conn->exec("COMMIT");
        began = false;
    } catch (...) {
        if (began) conn->rollback_quietly();
        if (attached) {
            try {
                conn->exec("DETACH DATABASE st;");
            } catch (const std::exception&) {
                // The restore's own failure is what the caller hears.
            }
        }
        try {
            if (keys_off) conn->exec("PRAGMA foreign_keys = ON;");
        } catch (const std::exception&) {
            // The restore's own failure is what the caller hears.
        }
        throw;
    }
    if (attached) {
        try {
            conn->exec("DETACH DATABASE st;");
        } catch (const std::exception& caught) {
            std::cerr << "[backup] the staging database could not be detached: " << caught.what() << "\n";
        }
    }
    if (!keys_off) return;
    try {
        conn->exec("PRAGMA foreign_keys = ON;");
    } catch (const std::exception& caught) {
        std::cerr << "[backup] foreign keys could not be turned back on: " << caught.what() << "\n";
    }
}

// `stage.db` attached under the vault's key.
std::string stage_file_attach(const vault::Vault& vault, const std::string& staging) {
    std::string attach_path = stage_db_path(staging);
    for (auto& c : attach_path)
        if (c == '\\') c = '/';
    std::string quoted;
    for (char c : attach_path) {
        quoted += c;
        if (c == '\'') quoted += '\'';
    }
    std::string key = stage_attach_key(vault);
    const vault::WipeGuard wipe(key);
    return fmt::format("ATTACH DATABASE '{}' AS st KEY \"{}\";", quoted, key);
}

std::vector<StagedFile> staged_files_read(db::Connection& stage) {
    std::vector<StagedFile> files;
    auto st = stage.prepare("SELECT dest, staged, thumb FROM files");
    while (st.step()) files.push_back({st.get_text(0), st.get_text(1), st.get_text_opt(2)});
    return files;
}

// Made durable before anything names them: the staged files, the staging folder's entries and
// its own entry in the data folder (the staging folder is new).
void staged_files_flush(const std::string& staging, const std::vector<StagedFile>& files) {
    std::vector<std::string> staged;
    for (const auto& f : files) staged.push_back(f.staged);
    const std::set<std::string> folders{(fs::path(staging) / "files").string(), fs::path(staging).parent_path().string()};
    flush_written(staging, files.size(), staged, folders);
}

}  // namespace

std::string stage_attach_key(const vault::Vault& vault) { return db::key_literal(vault); }

void restore_commit(const JobContext& ctx, const std::string& staging, std::unique_ptr<db::Connection> stage,
                    Progress& progress, const CommitHook& hook, const CommitLast& last) {
    auto step = [&hook](std::string_view name) {
        if (hook) hook(name);
    };
    std::vector<StagedFile> files = staged_files_read(*stage);
    // Rows staged in memory are attached from their own database, which lives while its
    // connection does; `stage.db` is attached from its file.
    const std::optional<std::string> memory = stage_memory_attach(*stage);
    if (!memory) stage.reset();

    progress.ctx = &ctx;
    progress.stage = "saving";
    progress.done = 0;
    progress.total = files.size();
    emit(progress);

    // Before the first move: the staged files on disk, then the journal that lets a crash be
    // put back (the staging folder is new: its own entry too).
    library::CommitJournal journal;
    journal.id = core::new_id();
    for (std::size_t n = 0; n < files.size(); ++n) {
        const auto& f = files[n];
        journal.moves.push_back({f.dest, f.staged, (fs::path(staging) / "old" / std::to_string(n)).string(),
                                 core::entry_exists(f.dest)});
        if (f.thumb) journal.thumbs.emplace_back(fs::path(f.dest).parent_path().string(), *f.thumb);
    }
    staged_files_flush(staging, files);
    library::journal_write(staging, journal);
    step("journal written");

    const auto journal_drop = [&] {
        std::error_code ec;
        fs::remove(fs::path(staging) / library::kCommitJournalName, ec);
    };
    // What the moves change: the folders they leave, set aside in and put files in.
    std::set<std::string> moved_folders{(fs::path(staging) / "files").string(), (fs::path(staging) / "old").string()};
    try {
        for (std::size_t n = 0; n < files.size(); ++n) {
            const auto& m = journal.moves[n];
            std::error_code ec;
            folders_changed_by(fs::path(m.dest).parent_path(), moved_folders);
            fs::create_directories(fs::path(m.dest).parent_path(), ec);
            if (ec) throw_os_error(ec);
            const bool aside = core::entry_exists(m.dest);
            if (aside) library::move_replacing(m.dest, m.aside);
            try {
                library::move_replacing(m.staged, m.dest);
            } catch (...) {
                if (aside) library::move_replacing(m.aside, m.dest);
                throw;
            }
            ++progress.done;
            const auto now = progress.now ? progress.now() : std::chrono::steady_clock::now();
            if (now - progress.last_emit >= std::chrono::milliseconds(100)) emit(progress);
            step("moved");
        }
        // The moves reach the disk before the rows that name them.
        flush_written(staging, files.size(), {}, moved_folders);
        step("files moved");
        const auto mark = [&journal](db::Connection& conn, const StagedSource&) {
            library::restore_commits_ensure(conn);
            conn.prepare("INSERT INTO main.restore_commits (id) VALUES (?1)").bind_all(journal.id).run();
            // An earlier synced batch may still owe a file this commit replaces: its bytes are
            // older than these, and a settling must not write them over the new file.
            std::vector<std::string> dests;
            for (const auto& m : journal.moves) dests.push_back(m.dest);
            for (const auto& dest : db::owed_records_of(conn, dests))
                conn.prepare("DELETE FROM main.restore_writes WHERE dest=?1").bind_all(dest).run();
        };
        copy_rows(ctx, {memory ? *memory : stage_file_attach(ctx.vault, staging), nullptr}, mark, last);
    } catch (...) {
        // Undone here, the journal goes, so the folder's removal does not undo twice.
        if (library::journal_undo(journal)) journal_drop();
        throw;
    }
    step("committed");

    for (const auto& [folder, key] : journal.thumbs) media::image_thumbs_remove(folder, key);
    progress.done = progress.total;
    emit(progress);
}

void written_files_flush(const WrittenFiles& written) {
    if (written.files.empty()) return;
    flush_written(written.files.front(), written.files.size(), written.files, written.folders);
}

void restore_commit_direct(const JobContext& ctx, std::unique_ptr<db::Connection> stage, const CommitHook& hook,
                           WrittenFiles* left, const CommitLast& last) {
    auto step = [&hook](std::string_view name) {
        if (hook) hook(name);
    };
    {
        // What an earlier batch could not finish is written before anything of this one lands.
        auto conn = ctx.db.lock();
        if (!library::restore_writes_settle(*conn)) throw Error("the files of an earlier synced batch could not be written");
    }
    step("staged");
    if (!stage_memory_attach(*stage)) throw Error("the batch was not staged in memory");

    // Each file is written beside its place before the commit and moved into place after it, so
    // making the file does not wait behind the commit's flush. What is left unplaced on a way
    // out is removed.
    struct Placing {
        std::string dest;
        std::string temp;
    };
    std::vector<Placing> placing;
    const auto temps_drop = [&placing] {
        std::error_code ec;
        for (const auto& p : placing)
            if (!p.temp.empty()) fs::remove(p.temp, ec);
    };
    std::vector<std::pair<std::string, std::string>> thumbs;  // (images folder, key)
    WrittenFiles written;
    std::set<std::string> spared;
    try {
        // A stage in memory serves later batches, its statements prepared already.
        auto st = stage->cached("SELECT dest, thumb, bytes FROM files");
        while (st->step()) {
            const fs::path dest = st->get_text(0);
            folders_changed_by(dest.parent_path(), written.folders);
            std::error_code ec;
            fs::create_directories(dest.parent_path(), ec);
            if (ec) throw_os_error(ec);
            const auto bytes = st->get_blob(2);
            // A folder's first file goes into the spare an earlier batch left there.
            std::optional<std::string> temp;
            if (spared.insert(dest.parent_path().string()).second) temp = spare_file_fill(dest.parent_path().string(), bytes);
            placing.push_back({dest.string(), temp ? std::move(*temp) : core::write_atomic_staged(dest.string(), bytes, 0600)});
            if (auto key = st->get_text_opt(1)) thumbs.emplace_back(dest.parent_path().string(), std::move(*key));
        }
    } catch (...) {
        temps_drop();
        throw;
    }
    try {
        copy_rows(ctx, {{}, stage.get()}, [](db::Connection& conn, const StagedSource& source) {
            library::restore_writes_ensure(conn);
            copy_run(conn, source, "INSERT INTO main.restore_writes (dest, bytes, thumb) SELECT dest, bytes, thumb FROM st.files",
                     "files", std::nullopt);
        }, last);
    } catch (...) {
        temps_drop();
        throw;
    }
    step("committed");

    // The rows are in, and the batch with them: a stop from here on is finished by the settling.
    try {
        for (auto& p : placing) {
            core::write_atomic_place(p.temp, p.dest);
            p.temp.clear();
            written.files.push_back(p.dest);
        }
    } catch (...) {
        temps_drop();
        throw;
    }
    for (const auto& [folder, key] : thumbs) media::image_thumbs_remove(folder, key);
    step("files written");
    written.stage = std::move(stage);
    if (left) {
        *left = std::move(written);
        return;
    }
    if (!written.files.empty()) {
        // The files reach the disk before the record that would write them again goes.
        written_files_flush(written);
        library::restore_writes_clear(*ctx.db.lock());
    }
    written_files_done(written);
}

void written_files_done(WrittenFiles& written) noexcept {
    stage_db_release_memory(std::move(written.stage));
    try {
        std::set<std::string> folders;
        for (const auto& file : written.files) folders.insert(fs::path(file).parent_path().string());
        spare_files_make(folders);
    } catch (const std::exception&) {
        // Without a spare the next batch makes its file itself.
    }
}

}  // namespace ovik::backup
