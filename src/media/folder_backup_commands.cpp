/*
 * Takes, lists and restores the sealed folder backups. Listing opens each backup file and passes
 * over those that cannot be read. Restoring reads the chosen file first, writes a fresh snapshot
 * of the present state, and then does its work in one transaction: it clears the filing, inserts
 * the saved folders, and files cards and items into them. That order matters, because cards and
 * items are filed only into folders that exist by then. What the backup does not mention goes back
 * to its former folder if that folder is still there.
 */
#include "media/folder_backup_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>

#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/json_strict.hpp"
#include "db/connection.hpp"
#include "media/folder_backup.hpp"
#include "media/sync_save_guard.hpp"
#include "vault/crypto.hpp"

namespace ovik::media {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Gives 0 for a missing key, a value that is not an integer, or one too large for int64. The JSON
// library keeps large positive numbers as unsigned, and reading those as signed would wrap to
// negative.
std::int64_t int_or_zero(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return 0;
    return it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : it->get<std::int64_t>();
}

// The name is appended to the backup folder's path, so separators and ".." are refused to keep it
// inside that folder: folders-5.zcfolders passes, ../a.zcfolders does not.
bool backup_file_name_ok(const std::string& file) {
    return !file.empty() && file.find('/') == std::string::npos && file.find('\\') == std::string::npos &&
           file.find("..") == std::string::npos && file.size() >= 10 && file.ends_with(".zcfolders");
}

// Gives each JSON type its nearest SQLite type. An integer above the int64 range, such as
// 9223372036854775808, is bound as a double, and arrays and objects are bound as their JSON text.
void bind_json(db::Statement& stmt, int index, const Json& v) {
    if (v.is_null()) {
        stmt.bind(index, nullptr);
    } else if (v.is_boolean()) {
        stmt.bind(index, v.get<bool>());
    } else if (v.is_number_integer() &&
               !(v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
        stmt.bind(index, v.get<std::int64_t>());
    } else if (v.is_number()) {
        stmt.bind(index, v.get<double>());
    } else if (v.is_string()) {
        stmt.bind(index, v.get_ref<const std::string&>());
    } else {
        stmt.bind(index, v.dump());
    }
}

// Runs on the connection that holds the open transaction, so during a restore it sees the folders
// just inserted and not the old ones.
bool folder_exists(db::Connection& conn, const std::string& id) {
    auto stmt = conn.cached("SELECT 1 FROM folders WHERE id=?1");
    stmt->bind_all(id);
    return stmt->step();
}

}  // namespace

// ordered_json keeps keys in the order they are assigned, so the order of these lines is the order
// in the output.
void to_json(nlohmann::ordered_json& j, const FolderBackupInfo& i) {
    j = nlohmann::ordered_json::object();
    j["file"] = i.file;
    j["created_at"] = i.created_at;
    j["reason"] = i.reason;
    j["schema_version"] = i.schema_version;
    j["folders"] = i.folders;
    j["cards"] = i.cards;
}

void to_json(nlohmann::ordered_json& j, const FolderRestoreCounts& c) {
    j = nlohmann::ordered_json::object();
    j["folders"] = c.folders;
    j["cards"] = c.cards;
    j["items"] = c.items;
}

// Reads, unseals and parses one file, and throws if any step fails or the format mark is missing.
// Both listing and restoring go through here, so they accept the same files.
Json folder_backup_read(const vault::Vault& vault, const std::string& path) {
    const auto sealed = core::read_file(path);
    const auto plain = vault::open_with_vault_key(vault, sealed);
    Json j = core::json_read_strict(core::json_text(plain));
    auto format = j.is_object() ? j.find("format") : j.end();
    if (!j.is_object() || format == j.end() || *format != "qelchat-folder-backup") throw Error("not a folder backup");
    return j;
}

// The data root is read before the database is locked, the same order as in folder_backup_restore.
std::string folder_backup_now(db::Db& db, vault::Vault& vault, db::DataRoot& root, std::optional<std::string> reason) {
    const std::string folder = root.get();
    auto conn = db.lock();
    return folder_backup_write(*conn, vault, folder, reason.value_or("requested"));
}

std::vector<FolderBackupInfo> folder_backups_list(vault::Vault& vault, db::DataRoot& root) {
    const std::string folder = root.get() + "/folder-backups";
    std::vector<FolderBackupInfo> out;
    std::error_code ec;
    // A backup folder that does not exist sets ec at once, so the result is an empty list and not
    // an error.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".zcfolders")) continue;
        Json j;
        // One file that cannot be opened or parsed is left out, so it does not hide the others.
        try {
            j = folder_backup_read(vault, it->path().string());
        } catch (const std::exception&) {
            continue;
        }
        // The values are given by position, so they must follow the order of the fields in
        // FolderBackupInfo. The reason and the two counts are filled in below if the backup has
        // them.
        FolderBackupInfo info{name, int_or_zero(j, "created_at"), {}, int_or_zero(j, "schema_version"), 0, 0};
        if (auto r = j.find("reason"); r != j.end() && r->is_string()) info.reason = r->get<std::string>();
        if (auto f = j.find("folders"); f != j.end() && f->is_array()) info.folders = f->size();
        // Counts only cards that were in a folder: entries with the folders "a", null and "b" give
        // 2.
        if (auto c = j.find("card_folders"); c != j.end() && c->is_array()) {
            for (const auto& e : *c)
                if (e.is_object() && e.contains("folder_id") && !e["folder_id"].is_null()) ++info.cards;
        }
        out.push_back(std::move(info));
    }
    // Newest first. A backup without a usable created_at has 0 there and sorts behind those with a
    // real time.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
    return out;
}

FolderRestoreCounts folder_backup_restore(db::Db& db, vault::Vault& vault, db::DataRoot& root, std::string file) {
    // Declared first, so it is destroyed last, after the transaction and the connection lock are
    // gone.
    auto guard = SyncSaveGuard::kinds(db, vault, {"folder", "folder_item", "card"});
    const std::string data_root = root.get();
    if (!backup_file_name_ok(file)) throw Error("not a folder backup file name");
    // Read in full before the database is locked, so a bad file fails with nothing changed.
    const Json backup = folder_backup_read(vault, data_root + "/folder-backups/" + file);

    auto conn = db.lock();
    // Keeps the present state, so the restore can itself be undone. This call also prunes and may
    // delete the very file being restored, which is why its content must already be in memory.
    folder_backup_write(*conn, vault, data_root, "before restoring " + file);

    db::Transaction tx(*conn);
    // Foreign keys are then checked at commit, so a folder may be inserted before its parent.
    // SQLite drops this setting when the transaction ends, so it is set after the transaction is
    // opened.
    conn->exec("PRAGMA defer_foreign_keys = ON;");
    FolderRestoreCounts counts;

    // Where each card is filed now, read before the clearing below; it is used for cards the
    // backup does not list.
    std::vector<std::pair<std::string, std::optional<std::string>>> cards;
    {
        auto stmt = conn->prepare("SELECT id, folder_id FROM cards");
        while (stmt.step()) cards.emplace_back(stmt.get_text(0), stmt.get_text_opt(1));
    }
    const bool has_items = conn->table_exists("folder_items");
    struct Row {
        std::string kind, item_id, folder_id;
    };
    // The present item rows are kept for the same reason, then deleted from the table.
    std::vector<Row> items_before;
    if (has_items) {
        auto stmt = conn->prepare("SELECT kind, item_id, folder_id FROM folder_items");
        while (stmt.step()) items_before.push_back({stmt.get_text(0), stmt.get_text(1), stmt.get_text(2)});
        conn->exec("DELETE FROM folder_items");
    }
    // Cards are unfiled before the folders go, so no card points at a deleted folder. A card that
    // finds no folder below simply stays this way.
    conn->exec("UPDATE cards SET folder_id = NULL WHERE folder_id IS NOT NULL");
    conn->exec("DELETE FROM folders");

    // Only columns the table has now are restored. Fields the backup has beyond these are dropped,
    // and columns it lacks are left out of the INSERT and get their defaults.
    std::vector<std::string> columns;
    {
        auto info = conn->prepare("PRAGMA table_info(folders)");
        while (info.step()) columns.push_back(info.get_text(1));
    }
    auto folders = backup.find("folders");
    // This throws after the tables were cleared, but before the commit.
    if (folders == backup.end() || !folders->is_array()) throw Error("backup has no folder list");
    for (const auto& f : *folders) {
        if (!f.is_object()) throw Error("a folder in the backup is not an object");
        std::vector<std::string> cols;
        for (const auto& c : columns)
            if (f.contains(c)) cols.push_back(c);
        // A folder without an id could not be referred to, so it is skipped and not counted.
        if (std::find(cols.begin(), cols.end(), "id") == cols.end()) continue;
        // Names come from the table and never from the backup, since they go into the SQL as text;
        // values are bound. The columns id and name give "id,name" and "?1,?2".
        std::string names, marks;
        for (std::size_t i = 0; i < cols.size(); ++i) {
            if (i) {
                names += ",";
                marks += ",";
            }
            names += cols[i];
            marks += "?" + std::to_string(i + 1);
        }
        auto stmt = conn->prepare("INSERT INTO folders (" + names + ") VALUES (" + marks + ")");
        for (std::size_t i = 0; i < cols.size(); ++i) bind_json(stmt, static_cast<int>(i + 1), f[cols[i]]);
        stmt.run();
        ++counts.folders;
    }
    // A folder whose parent is not among those restored moves to the top level. This must wait
    // until all folders are in, since a parent may come after its child.
    conn->exec("UPDATE folders SET parent_id = NULL WHERE parent_id IS NOT NULL AND parent_id NOT IN (SELECT id FROM folders)");

    // Keeps three cases apart: an id with a folder, an id with nullopt for a card that was
    // unfiled, and no entry for a card the backup does not know. If an id appears twice, the later
    // entry wins.
    std::map<std::string, std::optional<std::string>> filed;
    if (auto cf = backup.find("card_folders"); cf != backup.end() && cf->is_array()) {
        for (const auto& e : *cf) {
            if (!e.is_object() || !e.contains("id") || !e["id"].is_string()) continue;
            const auto folder = e.find("folder_id");
            filed[e["id"].get<std::string>()] =
                folder != e.end() && folder->is_string() ? std::optional<std::string>(folder->get<std::string>()) : std::nullopt;
        }
    }
    for (const auto& [id, before] : cards) {
        auto it = filed.find(id);
        // If the backup files card A in f1, lists B with null and lacks C, then A goes to f1, B
        // stays unfiled and C returns to its former folder. Cards that exist only in the backup
        // are not created.
        const std::optional<std::string> target = it != filed.end() ? it->second : before;
        if (!target || !folder_exists(*conn, *target)) continue;
        conn->cached("UPDATE cards SET folder_id=?2 WHERE id=?1")->bind_all(id, *target).run();
        ++counts.cards;
    }

    if (has_items) {
        std::vector<Row> rows;
        if (auto fi = backup.find("folder_items"); fi != backup.end() && fi->is_array()) {
            for (const auto& e : *fi) {
                if (!e.is_object()) continue;
                auto k = e.find("kind"), i = e.find("item_id"), f = e.find("folder_id");
                if (k == e.end() || i == e.end() || f == e.end() || !k->is_string() || !i->is_string() || !f->is_string())
                    continue;
                rows.push_back({k->get<std::string>(), i->get<std::string>(), f->get<std::string>()});
            }
        }
        // The backup's rows come first: where a present row collides with one on a unique key,
        // INSERT OR IGNORE keeps the one already inserted.
        rows.insert(rows.end(), items_before.begin(), items_before.end());
        for (const auto& r : rows) {
            if (!folder_exists(*conn, r.folder_id)) continue;
            conn->cached("INSERT OR IGNORE INTO folder_items (kind, item_id, folder_id) VALUES (?1,?2,?3)")
                ->bind_all(r.kind, r.item_id, r.folder_id)
                .run();
            // An ignored row changes nothing and adds 0, so only rows really inserted are counted.
            counts.items += static_cast<std::uint64_t>(conn->changes());
        }
    }

    // A string replaces the setting, null or another type deletes it, and a key the backup lacks
    // leaves it as it is.
    if (auto s = backup.find("settings"); s != backup.end() && s->is_object()) {
        for (const char* key : {"library_home", "library_views"}) {
            auto v = s->find(key);
            if (v == s->end()) continue;
            if (v->is_string()) {
                conn->cached("INSERT INTO settings (key, blob) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET blob=excluded.blob")
                    ->bind_all(key, v->get<std::string>())
                    .run();
            } else {
                conn->cached("DELETE FROM settings WHERE key=?1")->bind_all(key).run();
            }
        }
    }
    // The deferred foreign keys are checked here, so a reference that is still broken makes the
    // commit fail.
    tx.commit();
    return counts;
}

}  // namespace ovik::media
