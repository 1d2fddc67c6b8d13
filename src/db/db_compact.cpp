/*
 * Measures how much space the main database could give back, and rebuilds its file to do so. Both
 * entry points hold the Db lock from start to end, so no other user of that Db can change the file
 * between the measurements. Sizes come from the file system and count the write-ahead log too,
 * which is why the rebuild checkpoints that log before each measurement when the database is in
 * WAL mode.
 */
#include "db/db_compact.hpp"

#include <sys/stat.h>

#include <charconv>

#include <sqlite3.h>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"

namespace ovik::db {
namespace {

// 64 × 1024 × 1024 bytes, asked for on top of the current size.
constexpr std::uint64_t kSpaceMargin = 67'108'864;

// Any stat failure counts as 0, not just a missing file, so a size can be summed without asking
// first whether a -wal file exists.
std::uint64_t file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size < 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// TRUNCATE copies the log's pages into the database file and then cuts the log to zero bytes, so
// the size on disk no longer counts pages held in both.
void checkpoint_quietly(Connection& conn) {
    try {
        conn.exec("PRAGMA main.wal_checkpoint(TRUNCATE);");
    } catch (const std::exception&) {
        // A courtesy: the WAL stays valid without it.
    }
}

}  // namespace

// SQLite gives a null or empty name for an in-memory or temporary database, which has no file to
// measure or rebuild.
std::string db_file_path(Connection& conn) {
    const char* name = sqlite3_db_filename(conn.handle(), "main");
    if (!name || !*name) throw Error("the database has no file");
    return name;
}

std::uint64_t db_bytes_on_disk(const std::string& path) { return file_size(path) + file_size(path + "-wal"); }

std::int64_t pragma_integer(Connection& conn, std::string_view name) {
    auto stmt = conn.prepare("PRAGMA " + std::string(name));
    if (!stmt.step()) throw Error("PRAGMA " + std::string(name) + " gave no row");
    const int type = stmt.column_type(0);
    if (type == SQLITE_INTEGER) return stmt.get_int64(0);
    if (type == SQLITE_TEXT) {
        std::string text = stmt.get_text(0);
        const auto first = text.find_first_not_of(" \t\r\n\f\v");
        if (first != std::string::npos) {
            text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
            std::string_view digits = text;
            const bool plus = digits.starts_with('+');
            if (plus) digits.remove_prefix(1);
            std::int64_t value = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // from_chars accepts a minus but no plus, hence the plus removed above. The last test
            // refuses "+-5", which would otherwise read as -5.
            if (ec == std::errc() && end == digits.data() + digits.size() && !(plus && digits.starts_with('-'))) return value;
        }
    }
    throw Error("PRAGMA " + std::string(name) + " is not an integer");
}

CompactInfo db_compact_info(Db& db) {
    auto conn = db.lock();
    const std::string path = db_file_path(*conn);
    const std::int64_t free_pages = pragma_integer(*conn, "freelist_count");
    const std::int64_t page_size = pragma_integer(*conn, "page_size");
    CompactInfo info;
    std::int64_t product = 0;
    // For example, 250 free pages of 4096 bytes give 1,024,000. A product that overflows or is not
    // positive leaves reclaim_bytes at 0. Space inside partly filled pages is not counted, so a
    // rebuild may free more than this.
    if (!__builtin_mul_overflow(free_pages, page_size, &product) && product > 0) info.reclaim_bytes = static_cast<std::uint64_t>(product);
    auto count = conn->prepare("SELECT COUNT(*) FROM pragma_database_list WHERE name = 'home'");
    count.query_row();
    info.home_attached = count.get_int64(0) > 0;
    info.file_bytes = db_bytes_on_disk(path);
    return info;
}

// VACUUM fails inside an open transaction, so the connection must have none when this is called.
CompactResult db_compact(Db& db, const FreeBytesQuery& free_bytes) {
    auto conn = db.lock();
    const std::string path = db_file_path(*conn);
    bool wal = false;
    {
        // The block ends this statement before the VACUUM, which SQLite refuses while another
        // statement on the connection is still in progress.
        auto mode = conn->prepare("PRAGMA main.journal_mode");
        mode.query_row();
        wal = core::ascii_lower(mode.get_text(0)) == "wal";
    }
    if (wal) checkpoint_quietly(*conn);
    CompactResult result;
    result.before = db_bytes_on_disk(path);
    // VACUUM builds a second copy of the database before the old space is given back, so the whole
    // present size is asked for again. With 100,000,000 bytes before, needed is 167,108,864.
    const std::uint64_t needed = result.before + kSpaceMargin;
    const auto folder = std::filesystem::path(path).parent_path();
    // The space test is skipped when the path has no folder part, no query was given or the query
    // has no answer. Free space exactly equal to needed is enough.
    if (!folder.empty() && free_bytes) {
        if (const auto free = free_bytes(folder); free && *free < needed)
            throw Error("space:" + std::to_string(needed) + ":" + std::to_string(*free));
    }
    conn->exec("VACUUM main;");
    // In WAL mode the rebuilt pages go through the log, so the main file shrinks only at a
    // checkpoint. Without this one, the size taken next would still hold the old file plus the
    // log.
    if (wal) checkpoint_quietly(*conn);
    result.after = db_bytes_on_disk(path);
    return result;
}

}  // namespace ovik::db
