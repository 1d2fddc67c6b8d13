#include "library/data_move_journal.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "core/file_moves.hpp"
#include "core/json_strict.hpp"
#include "core/path_facts.hpp"
#include "db/connection.hpp"
#include "library/open.hpp"

namespace fs = std::filesystem;

namespace ovik::library {
namespace {

constexpr const char* kDataMoveJournalName = ".ovik-data-move.json";
constexpr const char* kDataMoveMarker = ".qelchat-vault";
constexpr const char* kDataMoveCompanions[] = {"-wal", "-shm"};
constexpr const char* kDataMoveBlobTables[] = {"cards", "chats", "worldbooks", "stories", "forge_sessions", "extensions"};

std::string data_move_in_folder(const std::string& folder, const char* name) {
    return folder.empty() ? name : folder + "/" + name;
}

DataMoveJournal data_move_journal_parse(const nlohmann::json& j) {
    DataMoveJournal out;
    out.id = j.at("id").get<std::string>();
    out.old_db = j.at("old_db").get<std::string>();
    out.new_db = j.at("new_db").get<std::string>();
    out.old_folder = j.at("old_folder").get<std::string>();
    out.new_folder = j.at("new_folder").get<std::string>();
    out.old_blobs = j.at("old_blobs").get<std::string>();
    out.new_blobs = j.at("new_blobs").get<std::string>();
    out.old_images = j.at("old_images").get<std::string>();
    out.new_images = j.at("new_images").get<std::string>();
    out.companions_there = j.at("companions_there").get<std::array<bool, 2>>();
    out.marker_there = j.at("marker_there").get<bool>();
    out.folders_there = j.at("folders_there").get<std::array<bool, 4>>();
    return out;
}

bool data_move_marked(db::Connection& conn, const std::string& id) {
    if (!conn.table_exists("data_moves")) return false;
    auto stmt = conn.prepare("SELECT 1 FROM main.data_moves WHERE id=?1");
    stmt.bind(1, id);
    return stmt.step();
}

// Every item the move had taken to the new place goes back: what is still (or again) at the
// old place stays, and nothing the new place held before the move is taken.
void data_move_back(const DataMoveJournal& j) {
    const auto back_file = [](const std::string& from_new, const std::string& to_old) {
        if (core::path_exists(from_new) && !core::path_exists(to_old)) core::move_file(from_new, to_old);
    };
    back_file(j.new_db, j.old_db);
    for (std::size_t i = 0; i < 2; ++i)
        if (!j.companions_there[i]) back_file(j.new_db + kDataMoveCompanions[i], j.old_db + kDataMoveCompanions[i]);
    if (!j.marker_there) back_file(data_move_in_folder(j.new_folder, kDataMoveMarker), data_move_in_folder(j.old_folder, kDataMoveMarker));
    const auto folders = data_move_folders(j);
    for (std::size_t i = folders.size(); i-- > 0;)
        if (!j.folders_there[i] && core::path_exists(folders[i].to)) core::move_dir(folders[i].to, folders[i].from);
}

}  // namespace

std::string data_move_journal_path(const std::string& old_folder) { return data_move_in_folder(old_folder, kDataMoveJournalName); }

std::array<FolderPair, 4> data_move_folders(const DataMoveJournal& j) {
    return {FolderPair{data_move_in_folder(j.old_folder, "exports"), data_move_in_folder(j.new_folder, "exports")},
            FolderPair{data_move_in_folder(j.old_folder, "folder-backups"), data_move_in_folder(j.new_folder, "folder-backups")},
            FolderPair{j.old_blobs, j.new_blobs}, FolderPair{j.old_images, j.new_images}};
}

void data_move_journal_write(const DataMoveJournal& j) {
    const nlohmann::json out = {{"id", j.id},
                                {"old_db", j.old_db},
                                {"new_db", j.new_db},
                                {"old_folder", j.old_folder},
                                {"new_folder", j.new_folder},
                                {"old_blobs", j.old_blobs},
                                {"new_blobs", j.new_blobs},
                                {"old_images", j.old_images},
                                {"new_images", j.new_images},
                                {"companions_there", j.companions_there},
                                {"marker_there", j.marker_there},
                                {"folders_there", j.folders_there}};
    core::write_atomic(data_move_journal_path(j.old_folder), out.dump(), 0600);
}

void data_move_journal_remove(const DataMoveJournal& j) noexcept {
    ::unlink(data_move_journal_path(j.old_folder).c_str());
}

void data_move_mark(db::Connection& conn, const DataMoveJournal& j) {
    conn.exec("CREATE TABLE IF NOT EXISTS main.data_moves (id TEXT PRIMARY KEY);");
    conn.prepare("INSERT OR REPLACE INTO main.data_moves (id) VALUES (?1)").bind_all(j.id).run();
    conn.exec("CREATE TABLE IF NOT EXISTS main.data_move_journals (id TEXT PRIMARY KEY, path TEXT NOT NULL);");
    conn.prepare("INSERT OR REPLACE INTO main.data_move_journals (id, path) VALUES (?1, ?2)")
        .bind_all(j.id, data_move_journal_path(j.old_folder))
        .run();
}

void data_move_finish(db::Connection& conn) noexcept {
    try {
        if (!conn.table_exists("data_move_journals")) return;
        std::vector<std::pair<std::string, std::string>> journals;
        {
            auto stmt = conn.prepare("SELECT id, path FROM main.data_move_journals");
            while (stmt.step()) journals.emplace_back(stmt.get_text(0), stmt.get_text(1));
        }
        for (const auto& [id, path] : journals) {
            // Only the journal this library wrote: another move may have written one there since.
            std::ifstream in(path, std::ios::binary);
            if (in) {
                const std::string text{std::istreambuf_iterator<char>(in), {}};
                in.close();
                try {
                    if (data_move_journal_parse(core::json_read_strict(text)).id == id) ::unlink(path.c_str());
                } catch (const std::exception&) {
                }
            }
            conn.prepare("DELETE FROM main.data_move_journals WHERE id=?1").bind_all(id).run();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[library] a finished move's journal could not be cleared yet: %s\n", error_text(e).c_str());
    }
}

void data_move_recover(const std::string& db_path, vault::Vault& vault) {
    const std::string folder = fs::path(db_path).parent_path().string();
    const std::string path = data_move_journal_path(folder);
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    try {
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        in.close();
        const DataMoveJournal j = data_move_journal_parse(core::json_read_strict(text));
        data_move_back(j);
        auto conn = open_database(j.old_db, vault, [] {});
        if (data_move_marked(*conn, j.id)) {
            db::Transaction tx(*conn);
            for (const char* table : kDataMoveBlobTables) {
                if (!conn->table_exists(table)) continue;
                conn->prepare(std::string("UPDATE main.") + table + " SET blob_path = REPLACE(blob_path, ?1, ?2)")
                    .bind_all(j.new_blobs, j.old_blobs)
                    .run();
            }
            conn->prepare("DELETE FROM main.data_moves WHERE id=?1").bind_all(j.id).run();
            if (conn->table_exists("data_move_journals"))
                conn->prepare("DELETE FROM main.data_move_journals WHERE id=?1").bind_all(j.id).run();
            tx.commit();
        }
        conn.reset();
        data_move_journal_remove(j);
        std::fprintf(stderr, "[library] an interrupted move of the library was undone\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[library] an interrupted move of the library could not be undone yet: %s\n",
                     error_text(e).c_str());
    }
}

}  // namespace ovik::library
