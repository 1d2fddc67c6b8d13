#include "backup/staging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "backup/vault_db_open.hpp"
#include "core/error.hpp"
#include "core/fd_write.hpp"
#include "core/random.hpp"
#include "db/db.hpp"
#include "db/open.hpp"
#include "library/restore_journal.hpp"
#include "media/image_store.hpp"
#include "vault/crypto.hpp"

namespace ovik::backup {
namespace {

namespace fs = std::filesystem;

// A scratch database a crash throws away: nothing of it is flushed or journalled on disk, and
// the restore fills its tables in one transaction.
constexpr const char* kStagingPragmas = "PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;";
constexpr const char* kStagingTables = R"(CREATE TABLE cards (id TEXT PRIMARY KEY, folder_id TEXT, name TEXT NOT NULL, char_name TEXT, creator TEXT, spec_source TEXT, favorite INTEGER, blob_path TEXT NOT NULL, image TEXT, tags TEXT, notes TEXT, description TEXT, personality TEXT, scenario TEXT, search_text TEXT, features TEXT, ovik_id TEXT, ovik_version_id INTEGER, ovik_version_num INTEGER, created_at INTEGER, updated_at INTEGER, extras TEXT);
CREATE TABLE chats (id TEXT PRIMARY KEY, card_id TEXT NOT NULL, title TEXT, blob_path TEXT NOT NULL, msg_count INTEGER, created_at INTEGER, updated_at INTEGER, note TEXT, temp_persona TEXT, art TEXT, group_size INTEGER);
CREATE TABLE worldbooks (id TEXT PRIMARY KEY, name TEXT NOT NULL, blob_path TEXT NOT NULL, entry_count INTEGER, at INTEGER);
CREATE TABLE forge_sessions (id TEXT PRIMARY KEY, name TEXT NOT NULL, blob_path TEXT NOT NULL, saved_id TEXT, msg_count INTEGER, has_card INTEGER, created_at INTEGER, updated_at INTEGER, mode TEXT, subject_id TEXT);
CREATE TABLE stories (id TEXT PRIMARY KEY, name TEXT NOT NULL, blob_path TEXT NOT NULL, page_count INTEGER, source_kind TEXT, created_at INTEGER, updated_at INTEGER);
CREATE TABLE snapshots (seq INTEGER PRIMARY KEY, card_id TEXT NOT NULL, ts INTEGER NOT NULL, blob TEXT NOT NULL);
CREATE TABLE folders (seq INTEGER PRIMARY KEY, id TEXT NOT NULL, parent_id TEXT, name TEXT NOT NULL, kind TEXT NOT NULL, hidden INTEGER, show_nested INTEGER, created_at INTEGER);
CREATE TABLE items (kind TEXT NOT NULL, item_id TEXT NOT NULL, folder_id TEXT NOT NULL, PRIMARY KEY (kind, item_id));
CREATE TABLE files (dest TEXT PRIMARY KEY, staged TEXT NOT NULL, thumb TEXT, bytes BLOB);
CREATE TABLE settings (key TEXT PRIMARY KEY, blob TEXT NOT NULL);)";

// What empties a stage: a DELETE for each table of kStagingTables, each kept prepared on the
// stage's connection.
const std::vector<std::string>& staging_empty_statements() {
    static const std::vector<std::string> statements = [] {
        std::vector<std::string> out;
        constexpr std::string_view create = "CREATE TABLE ";
        const std::string_view tables = kStagingTables;
        for (auto at = tables.find(create); at != std::string_view::npos; at = tables.find(create, at + 1)) {
            const auto name = at + create.size();
            out.push_back("DELETE FROM " + std::string(tables.substr(name, tables.find(' ', name) - name)));
        }
        return out;
    }();
    return statements;
}

// A stage in memory is a named in-memory database, so that a large batch's commit attaches the
// one the batch was staged in instead of copying its rows into another.
constexpr std::string_view kMemoryStagePrefix = "file:/stage-";
constexpr std::string_view kMemoryStageSuffix = "?vfs=memdb";

// Gives `to` the stage's empty tables as a page copy of a stage made once: building them from
// their text took most of a small batch's staging.
void stage_tables_copy(db::Connection& to) {
    struct Empty {
        std::mutex mu;
        std::unique_ptr<db::Connection> conn;
    };
    static Empty empty;
    std::lock_guard lock(empty.mu);
    if (!empty.conn) {
        auto conn = db::Connection::open(":memory:", db::vault_open_flags());
        conn->exec(std::string("BEGIN;") + kStagingTables + "COMMIT;");
        empty.conn = std::move(conn);
    }
    sqlite3_backup* copy = sqlite3_backup_init(to.handle(), "main", empty.conn->handle(), "main");
    if (!copy) throw db::DbError(sqlite3_errmsg(to.handle()), sqlite3_extended_errcode(to.handle()));
    const int step = sqlite3_backup_step(copy, -1);
    const int finish = sqlite3_backup_finish(copy);
    if (step != SQLITE_DONE) throw db::DbError(sqlite3_errstr(step), step);
    if (finish != SQLITE_OK) throw db::DbError(sqlite3_errstr(finish), finish);
}

void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw_os_error(errno);
    core::fd_write_all_or_close(fd, bytes);
    if (::close(fd) != 0) throw_os_error(errno);
}

// Recovery needs the vault's own database to know whether an interrupted commit landed.
// A folder without a journal holds nothing the library depends on.
bool recover(db::Db& db, const std::string& data_dir) {
    const fs::path dir = fs::path(data_dir) / kStagingName;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return true;
    if (!fs::exists(dir / library::kCommitJournalName, ec)) {
        fs::remove_all(dir, ec);
        return !ec;
    }
    auto conn = db.lock();
    return library::restore_recover(data_dir, *conn);
}

}  // namespace

std::string restore_staging_dir(db::Db& db, const std::string& data_dir) {
    if (!recover(db, data_dir)) throw Error("the previous restore could not be put back; its staging folder is kept");
    const fs::path dir = fs::path(data_dir) / kStagingName;
    std::error_code ec;
    fs::remove_all(dir, ec);
    for (const char* sub : {"files", "old"}) {
        fs::create_directories(dir / sub, ec);
        if (ec) throw_os_error(ec);
    }
    return dir.string();
}

bool restore_staging_remove(db::Db& db, const std::string& data_dir) {
    try {
        return recover(db, data_dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[backup] the staging folder stays: %s\n", e.what());
        return false;
    }
}

std::string stage_db_path(const std::string& staging) { return (fs::path(staging) / "stage.db").string(); }

std::unique_ptr<db::Connection> stage_db_open(const std::string& staging, const vault::Vault& vault) {
    auto conn = vault_db_open(stage_db_path(staging), vault);
    conn->exec(std::string(kStagingPragmas) + "BEGIN;" + kStagingTables);
    return conn;
}

namespace {

// Emptied stages in memory, kept for the next batches.
struct MemoryStages {
    static constexpr std::size_t kept = 2;
    static constexpr std::int64_t largest = std::int64_t{1} << 20;
    std::mutex mu;
    std::vector<std::unique_ptr<db::Connection>> free;
};

MemoryStages& memory_stages() {
    static MemoryStages stages;
    return stages;
}

}  // namespace

std::unique_ptr<db::Connection> stage_db_open_memory() {
    std::unique_ptr<db::Connection> conn;
    {
        MemoryStages& stages = memory_stages();
        std::lock_guard lock(stages.mu);
        if (!stages.free.empty()) {
            conn = std::move(stages.free.back());
            stages.free.pop_back();
        }
    }
    if (!conn) {
        const std::string name = std::string(kMemoryStagePrefix) + core::random_token(16) + std::string(kMemoryStageSuffix);
        conn = db::Connection::open(name, db::vault_open_flags());
        stage_tables_copy(*conn);
        conn->exec(kStagingPragmas);
    }
    conn->exec("BEGIN;");
    return conn;
}

void stage_db_release_memory(std::unique_ptr<db::Connection> stage) noexcept {
    if (!stage || stage->in_transaction()) return;
    try {
        // One that grew past a small batch's size is closed, so its memory goes with it.
        auto size = stage->cached("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
        if (!size->step() || size->get_int64(0) > MemoryStages::largest) return;
        size->reset();
        // Emptied row by row, its tables and their statements stay as they are.
        stage->exec("BEGIN;");
        for (const auto& sql : staging_empty_statements()) stage->cached(sql)->run();
        stage->exec("COMMIT;");
        MemoryStages& stages = memory_stages();
        std::lock_guard lock(stages.mu);
        if (stages.free.size() < MemoryStages::kept) stages.free.push_back(std::move(stage));
    } catch (const std::exception&) {
        // Closed, as a stage not given back is.
    }
}

std::optional<std::string> stage_memory_attach(const db::Connection& stage) {
    const std::string& name = stage.path();
    if (!name.starts_with(kMemoryStagePrefix) || !name.ends_with(kMemoryStageSuffix)) return std::nullopt;
    return "ATTACH DATABASE '" + name + "' AS st KEY '';";
}

void stage_file(StagingContext& s, const std::string& dest, std::span<const std::uint8_t> bytes,
                const std::optional<std::string>& thumb) {
    if (s.in_memory) {
        auto stmt = s.conn->cached("INSERT OR REPLACE INTO files (dest, staged, thumb, bytes) VALUES (?1, '', ?2, ?3)");
        stmt->bind_all(dest, thumb).bind_blob(3, bytes).run();
        return;
    }
    const std::uint64_t n = ++s.counter;
    const std::string path = (fs::path(s.staging) / "files" / std::to_string(n)).string();
    write_file(path, bytes);
    auto stmt = s.conn->cached("INSERT OR REPLACE INTO files (dest, staged, thumb) VALUES (?1, ?2, ?3)");
    stmt->bind_all(dest, path, thumb).run();
}

std::uint64_t stage_picture(StagingContext& s, std::string_view key, std::span<const std::uint8_t> bytes, bool thumb) {
    core::Bytes sealed;
    if (s.images_encrypted) {
        sealed = vault::seal_with_vault_key(s.job.vault, bytes);
        bytes = sealed;
    }
    const std::string stem = media::image_file_stem(key);
    // A NUL would cut the destination short when the commit moves the file.
    if (!media::file_name_usable(stem + ".img")) throw Error("image key cannot name a file");
    const std::string folder = s.images ? media::image_key_dir(*s.images, key) : s.job.images_dir;
    stage_file(s, folder + "/" + stem + ".img", bytes, thumb ? std::optional<std::string>(stem) : std::nullopt);
    return bytes.size();
}

}  // namespace ovik::backup
