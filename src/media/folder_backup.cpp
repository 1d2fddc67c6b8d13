/*
 * Collects how the library is filed into one JSON object, seals it with the vault key and writes
 * it as a new file, then deletes the older backups beyond the number kept. Each reader below fills
 * one part of the object and gives an empty or null value if its table is missing, so such a
 * database can still be backed up. Pruning comes last, so a failed write costs no older backup.
 */
#include "media/folder_backup.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/atomic_write.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/utf8.hpp"
#include "db/connection.hpp"
#include "media/folder_backup_names.hpp"
#include "vault/crypto.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace ovik::media {
namespace {

// JSON strings must be UTF-8, so blobs go out as base64 and text passes through utf8_lossy.
// Integers and floats stay apart, which keeps large integers exact.
Json column_value(const db::Statement& stmt, int i) {
    switch (stmt.column_type(i)) {
        case SQLITE_NULL: return nullptr;
        case SQLITE_INTEGER: return stmt.get_int64(i);
        case SQLITE_FLOAT: return stmt.get_double(i);
        case SQLITE_BLOB: {
            const auto bytes = stmt.get_blob(i);
            return core::base64_encode(bytes);
        }
        default: return core::utf8_lossy(stmt.get_text(i));
    }
}

Json folders_rows(db::Connection& conn) {
    Json rows = Json::array();
    if (!conn.table_exists("folders")) return rows;
    // Column names are read from the table itself, so a snapshot carries whatever columns folders
    // has now and needs no change when one is added. Field 1 of table_info is the name.
    std::vector<std::string> names;
    {
        auto info = conn.prepare("PRAGMA table_info(folders)");
        while (info.step()) names.push_back(info.get_text(1));
    }
    auto stmt = conn.prepare("SELECT * FROM folders ORDER BY rowid");
    while (stmt.step()) {
        Json row = Json::object();
        // The smaller of the two counts keeps both names[i] and column i in range.
        const int n = std::min<int>(stmt.column_count(), static_cast<int>(names.size()));
        for (int i = 0; i < n; ++i) row[names[i]] = column_value(stmt, i);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Cards without a folder are listed too, with null. Restoring relies on this to tell a card that
// was unfiled then from one the backup does not know.
Json card_folders(db::Connection& conn) {
    Json rows = Json::array();
    if (!conn.table_exists("cards")) return rows;
    auto stmt = conn.prepare("SELECT id, folder_id FROM cards ORDER BY id");
    while (stmt.step()) {
        Json folder = stmt.is_null(1) ? Json(nullptr) : Json(core::utf8_lossy(stmt.get_text(1)));
        rows.push_back({{"id", core::utf8_lossy(stmt.get_text(0))}, {"folder_id", std::move(folder)}});
    }
    return rows;
}

Json folder_items(db::Connection& conn) {
    // Null says the table was missing, while an empty array says it held no rows.
    if (!conn.table_exists("folder_items")) return nullptr;
    Json rows = Json::array();
    auto stmt = conn.prepare("SELECT kind, item_id, folder_id FROM folder_items ORDER BY kind, item_id");
    while (stmt.step()) {
        rows.push_back({{"kind", core::utf8_lossy(stmt.get_text(0))},
                        {"item_id", core::utf8_lossy(stmt.get_text(1))},
                        {"folder_id", core::utf8_lossy(stmt.get_text(2))}});
    }
    return rows;
}

// A key without a row is stored as null, and restoring then deletes that setting. Without a
// settings table the object stays empty, and restoring touches neither key.
Json library_settings(db::Connection& conn) {
    Json out = Json::object();
    if (!conn.table_exists("settings")) return out;
    for (const char* key : {"library_home", "library_views"}) {
        auto stmt = conn.cached("SELECT blob FROM settings WHERE key=?1");
        stmt->bind(1, key);
        out[key] = stmt->step() ? Json(core::utf8_lossy(stmt->get_text(0))) : Json(nullptr);
    }
    return out;
}

// Best effort: the new backup is already on disk, so a folder that cannot be listed or a file that
// cannot be deleted must not make the caller fail.
void prune(const fs::path& folder, const std::string& just_written) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::vector<FolderBackupName> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (auto name = folder_backup_name_parse(it->path(), just_written)) found.push_back(std::move(*name));
    }
    // Newest first; the four newest others stay beside the one just written.
    std::sort(found.begin(), found.end(),
              [](const auto& x, const auto& y) { return std::tie(x.a, x.b) > std::tie(y.a, y.b); });
    // With six others found, entries 4 and 5 are deleted, which leaves four and the new file.
    for (std::size_t i = 4; i < found.size(); ++i) {
        const auto& path = found[i].path;
        std::error_code rm;
        fs::remove(path, rm);
        if (rm) fmt::print(stderr, "[folders] could not delete old backup {}: {}\n", path.string(), os_error_text(rm));
    }
}

}  // namespace

std::string folder_backup_write(db::Connection& conn, const vault::Vault& vault, const std::string& root,
                                const std::string& reason) {
    std::int64_t schema_version = 0;
    {
        auto stmt = conn.prepare("PRAGMA user_version");
        if (stmt.step()) schema_version = stmt.get_int64(0);
    }
    // The four parts are read one after the other on the same connection, so they agree with each
    // other only while the caller keeps others from writing.
    Json snapshot = Json::object();
    snapshot["folders"] = folders_rows(conn);
    snapshot["card_folders"] = card_folders(conn);
    snapshot["folder_items"] = folder_items(conn);
    snapshot["settings"] = library_settings(conn);
    const std::uint64_t created_at = core::now_millis();
    // folder_backup_read refuses a file whose format is not exactly this text, so changing it
    // would shut out the backups already written.
    snapshot["format"] = "qelchat-folder-backup";
    snapshot["version"] = 1;
    snapshot["created_at"] = created_at;
    snapshot["reason"] = reason;
    snapshot["schema_version"] = schema_version;

    // Written without indentation. With the replace handler, invalid UTF-8, for example in reason,
    // becomes the replacement character instead of an exception.
    const std::string plain = snapshot.dump(-1, ' ', false, Json::error_handler_t::replace);
    const auto sealed = vault::seal_with_vault_key(vault, core::as_bytes(plain));

    const fs::path folder = root + "/folder-backups";
    std::error_code ec;
    // A folder that already exists is not an error here.
    fs::create_directories(folder, ec);
    if (ec) throw Error(os_error_text(ec));

    std::string name = fmt::format("folders-{}.zcfolders", created_at);
    // Two backups can fall in the same millisecond: if folders-1700.zcfolders is taken,
    // folders-1700-2.zcfolders is tried, then -3. When exists() itself fails it gives false with
    // ec set, so the second test enters the loop to throw rather than take the name as free.
    for (std::uint64_t n = 2; fs::exists(folder / name, ec) || ec; ++n) {
        if (ec) throw Error(os_error_text(ec));
        name = fmt::format("folders-{}-{}.zcfolders", created_at, n);
    }
    // Mode 0600 lets only the owner read and write the file.
    core::write_atomic(root + "/folder-backups/" + name, std::span<const std::uint8_t>(sealed), 0600);
    // Needs the final name, which tells prune which file was just written.
    prune(folder, name);
    return name;
}

}  // namespace ovik::media
