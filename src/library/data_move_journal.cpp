/*
 * Moves a library's files between folders in such a way that a move cut short can be completed or
 * reversed later. A JSON journal for each move records both ends and what the new place held
 * beforehand, which tells the move's own items from those already there. The database carries the
 * other half of the state: a row in data_moves, committed together with the rewritten blob paths.
 * data_move_settle reads the journals and finishes or undoes a move depending on which end is
 * being opened. For this to work the journal has to be on disk, with its set-aside names planned,
 * before the first item moves.
 */
#include "library/data_move_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "core/file_moves.hpp"
#include "core/json_strict.hpp"
#include "core/path_facts.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "library/library_folder.hpp"
#include "library/open.hpp"

namespace fs = std::filesystem;

namespace ovik::library {
namespace {

constexpr const char* kDataMoveMarker = ".qelchat-vault";
// The order is part of the journal format: index 0 of companions_there and companions_set_aside is
// "-wal", index 1 is "-shm".
constexpr const char* kDataMoveCompanions[] = {"-wal", "-shm"};
// Tables whose blob_path holds absolute paths into the blob folder. The extension packages'
// table lives in the same database once that subsystem has opened it.
constexpr const char* kDataMoveBlobTables[] = {"cards", "chats", "worldbooks", "stories", "forge_sessions"};
// Updated only where the table exists; the tables listed above are updated without a look, so a
// missing one fails the rewrite.
constexpr const char* kDataMoveOptionalBlobTables[] = {"extensions"};

// `at` throws on a missing key or a wrong type, and data_move_settle then keeps the journal. Only
// companions_set_aside may be absent: its names stay empty, which the rest of the code reads as
// nothing set aside.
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
    if (j.contains("companions_set_aside")) out.companions_set_aside = j.at("companions_set_aside").get<std::array<std::string, 2>>();
    out.marker_there = j.at("marker_there").get<bool>();
    out.folders_there = j.at("folders_there").get<std::array<bool, 4>>();
    return out;
}

std::string data_move_journal_file(const std::string& journals, const std::string& id) {
    return journals + "/" + id + ".json";
}

// The page may name one database file in more than one way (a doubled or trailing separator,
// a link to the folder).
bool data_move_same_path(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::error_code ec_a, ec_b;
    // Resolves links in the part of the path that exists, so "/lib//x.db" equals "/lib/x.db". If
    // either side cannot be resolved, both are compared by their text alone.
    const fs::path ca = fs::weakly_canonical(a, ec_a), cb = fs::weakly_canonical(b, ec_b);
    if (ec_a || ec_b) return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
    return ca == cb;
}

// Whether this database's blob paths were rewritten for the move. The table, the row and the
// rewrite commit together, so a missing table also means no rewrite.
bool data_move_marked(db::Connection& conn, const std::string& id) {
    if (!conn.table_exists("data_moves")) return false;
    auto stmt = conn.prepare("SELECT 1 FROM main.data_moves WHERE id=?1");
    stmt.bind(1, id);
    return stmt.step();
}

// Every item the move had taken to the new place goes back: what is still (or again) at the
// old place stays, and nothing the new place held before the move is taken.
void data_move_back(const DataMoveJournal& j) {
    // Moves only when the source exists and the old place is free, so an undo that was itself
    // interrupted can run again.
    const auto back_file = [](const std::string& from_new, const std::string& to_old) {
        if (core::path_exists(from_new) && !core::path_exists(to_old)) core::move_file(from_new, to_old);
    };
    back_file(j.new_db, j.old_db);
    data_move_companions_back(j);
    // If the new place had a marker before the move, the one there now is its own and stays.
    if (!j.marker_there) back_file(data_root_item(j.new_folder, kDataMoveMarker), data_root_item(j.old_folder, kDataMoveMarker));
    const auto folders = data_move_folders(j);
    // Goes through the folders in the reverse of the order they were moved. The test comes before
    // the decrement, so four folders give 3, 2, 1, 0 and the unsigned index never wraps inside the
    // loop.
    for (std::size_t i = folders.size(); i-- > 0;)
        if (!j.folders_there[i] && core::path_exists(folders[i].to)) core::move_dir(folders[i].to, folders[i].from);
}

// Opened at the old place: the library is whole there again.
void data_move_undo(const DataMoveJournal& j, vault::Vault& vault) {
    // The files go back first, because the next line opens the database at its old path.
    data_move_back(j);
    auto conn = open_database(j.old_db, vault, [] {});
    // Without the mark the rewrite never committed: the paths still name the old blob folder and
    // there is nothing to reverse.
    if (!data_move_marked(*conn, j.id)) return;
    // Paths and mark change together. If only one were saved, the next attempt would misjudge
    // which folder the paths name.
    db::Transaction tx(*conn);
    data_move_replace_blob_folder(*conn, j.new_blobs, j.old_blobs);
    conn->prepare("DELETE FROM main.data_moves WHERE id=?1").bind_all(j.id).run();
    tx.commit();
}

// Opened at the new place: what is still at the old place follows, and the blob paths are
// rewritten unless that had committed.
void data_move_finish(const DataMoveJournal& j, vault::Vault& vault) {
    // Throwing here keeps the journal, since data_move_settle unlinks it only after a finish or
    // undo that returned.
    if (!core::path_exists(j.new_db) && !core::path_exists(j.old_db))
        throw Error("the library's database is at neither " + j.old_db + " nor " + j.new_db);
    DataMoveProgress progress;
    // Runs the whole move again; items already taken over are recognised there. The progress is
    // not read afterwards, and the empty function means no step is reported.
    data_move_items(j, progress, {});
    auto conn = open_database(j.new_db, vault, [] {});
    if (!data_move_marked(*conn, j.id)) data_move_rewrite(*conn, j);
}

}  // namespace

// An empty folder gives the bare name, relative to the working directory; joining with "/" would
// point at the file system's root.
std::string data_root_item(const std::string& folder, const char* name) {
    return folder.empty() ? name : folder + "/" + name;
}

// True when the marker was moved over. When the new place already has one, the old marker is
// removed instead, so that the old folder no longer counts as marked, and the result is false.
bool data_root_marker_move(const std::string& old_folder, const std::string& new_folder) {
    if (core::path_exists(data_root_item(new_folder, kDataMoveMarker))) {
        ::unlink(data_root_item(old_folder, kDataMoveMarker).c_str());
        return false;
    }
    core::move_file(data_root_item(old_folder, kDataMoveMarker), data_root_item(new_folder, kDataMoveMarker));
    return true;
}

std::string data_move_journals_dir(const std::string& app_data) { return data_root_item(app_data, "data-moves"); }

// The order is part of the journal format: folders_there uses the same indexes, 0 for exports, 1
// for folder-backups, 2 for blobs and 3 for images.
std::array<FolderPair, 4> data_move_folders(const DataMoveJournal& j) {
    return {FolderPair{data_root_item(j.old_folder, "exports"), data_root_item(j.new_folder, "exports")},
            FolderPair{data_root_item(j.old_folder, "folder-backups"), data_root_item(j.new_folder, "folder-backups")},
            FolderPair{j.old_blobs, j.new_blobs}, FolderPair{j.old_images, j.new_images}};
}

void data_move_journal_write(const std::string& journals, const DataMoveJournal& j) {
    std::error_code ec;
    fs::create_directories(journals, ec);
    // An existing folder does not set the error, so this is a real failure, and it must stop the
    // move before anything lacks a journal.
    if (ec) throw_os_error(ec);
    ::chmod(journals.c_str(), 0700);
    // The keys must match data_move_journal_parse, which refuses a journal with a required one
    // missing.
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
                                {"companions_set_aside", j.companions_set_aside},
                                {"marker_there", j.marker_there},
                                {"folders_there", j.folders_there}};
    core::write_atomic(data_move_journal_file(journals, j.id), out.dump(), 0600);
}

void data_move_journal_remove(const std::string& journals, const DataMoveJournal& j) noexcept {
    ::unlink(data_move_journal_file(journals, j.id).c_str());
}

// Takes the database, its companions, the marker and then the folders, noting each in `progress`
// once it is done, so a caller that catches a failure knows how far the move got.
void data_move_items(const DataMoveJournal& j, DataMoveProgress& progress,
                     const std::function<void(std::string_view)>& step) {
    const auto at = [&](std::string_view name) {
        if (step) step(name);
    };
    at("database");
    // Another database's log left at the new place would be replayed into this one when it
    // opens there. Set aside unless that was done before this run (then what is there is ours).
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string& aside = j.companions_set_aside[i];
        const std::string there = j.new_db + kDataMoveCompanions[i];
        if (!aside.empty() && !core::path_exists(aside) && core::path_exists(there)) core::move_file(there, aside);
    }
    // A database already at the new place is taken as moved by an earlier run.
    if (!core::path_exists(j.new_db)) core::move_file(j.old_db, j.new_db);
    progress.db_moved = true;
    for (const char* suffix : kDataMoveCompanions) {
        // One try for each file, so that a missing "-wal" does not keep "-shm" from being moved.
        try {
            core::move_file(j.old_db + suffix, j.new_db + suffix);
        } catch (const std::exception&) {
            // A WAL file that is not there has nothing to move.
        }
    }
    at("marker");
    progress.marker_moved = data_root_marker_move(j.old_folder, j.new_folder);
    for (const auto& f : data_move_folders(j)) {
        at("folders");
        core::move_dir(f.from, f.to);
        // Counted after the move: if the third folder throws, the count stays at 2.
        ++progress.folders_moved;
    }
}

// Must run before the journal is written, because a later run tells the two sets of files apart by
// these names. For move "7", an existing "/new/x.db-wal" is planned as "/new/x.db-wal.stray-7";
// where nothing was there, the name stays empty.
void data_move_plan_set_aside(DataMoveJournal& j) {
    for (std::size_t i = 0; i < 2; ++i)
        j.companions_set_aside[i] = j.companions_there[i] ? j.new_db + kDataMoveCompanions[i] + ".stray-" + j.id : "";
}

// For each companion, ours returns to the old place first, and then the new place's own file gets
// its name back.
void data_move_companions_back(const DataMoveJournal& j) {
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string there = j.new_db + kDataMoveCompanions[i], old = j.old_db + kDataMoveCompanions[i];
        const std::string& aside = j.companions_set_aside[i];
        // Once the new place's own was set aside, what is there is ours; before, it is theirs.
        const bool set_aside = !aside.empty() && core::path_exists(aside);
        if ((!j.companions_there[i] || set_aside) && core::path_exists(there) && !core::path_exists(old))
            core::move_file(there, old);
        // Needs the name freed by the step above. If a file is still there, the one set aside
        // stays aside and nothing is overwritten.
        if (set_aside && !core::path_exists(there)) core::move_file(aside, there);
    }
}

// Rewrites the blob paths and leaves the mark in one transaction, which is what lets
// data_move_marked answer for the paths. OR REPLACE lets the same id be entered again without an
// error.
void data_move_rewrite(db::Connection& conn, const DataMoveJournal& j) {
    conn.exec("BEGIN");
    try {
        data_move_replace_blob_folder(conn, j.old_blobs, j.new_blobs);
        conn.exec("CREATE TABLE IF NOT EXISTS main.data_moves (id TEXT PRIMARY KEY);");
        conn.prepare("INSERT OR REPLACE INTO main.data_moves (id) VALUES (?1)").bind_all(j.id).run();
        db::commit_or_rollback(conn);
    } catch (...) {
        // The transaction is closed before the error travels on, so the connection is not left
        // inside it.
        conn.rollback_quietly();
        throw;
    }
}

// Settles the moves that concern the library at db_path: opened at the new place a move is
// finished, at the old place it is undone. Journals naming neither are left for their own library.
// Failures are printed and the journal kept, so a later call tries again.
void data_move_settle(const std::string& journals, const std::string& db_path, vault::Vault& vault) noexcept {
    std::vector<fs::path> files;
    try {
        // A journal write cut short leaves its temporary file.
        remove_stale_temps(journals);
        std::error_code ec;
        // A missing journals folder sets `ec` and ends the loop at once, which leaves nothing to
        // settle.
        for (const auto& entry : fs::directory_iterator(journals, ec))
            if (entry.path().extension() == ".json") files.push_back(entry.path());
        // Directory order is unspecified; sorting settles several journals in a repeatable order,
        // by file name.
        std::sort(files.begin(), files.end());
    } catch (const std::exception&) {
        return;  // no journals to look at
    }
    for (const auto& file : files) {
        // One try for each journal, so that one which cannot be parsed or settled does not hold up
        // the rest.
        try {
            std::ifstream in(file, std::ios::binary);
            if (!in) continue;
            const std::string text{std::istreambuf_iterator<char>(in), {}};
            in.close();
            const DataMoveJournal j = data_move_journal_parse(core::json_read_strict(text));
            const bool here_new = data_move_same_path(db_path, j.new_db);
            if (!here_new && !data_move_same_path(db_path, j.old_db)) continue;
            // Either call throws on failure, which skips the unlink below and keeps the journal.
            if (here_new)
                data_move_finish(j, vault);
            else
                data_move_undo(j, vault);
            ::unlink(file.c_str());
            std::fprintf(stderr, here_new ? "[library] an interrupted move of the library was finished\n"
                                          : "[library] an interrupted move of the library was undone\n");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[library] an interrupted move of the library could not be settled yet: %s\n",
                         error_text(e).c_str());
        }
    }
}

// From "/old/blobs" to "/new/blobs", "/old/blobs/7" becomes "/new/blobs/7"; a path without the old
// folder is unchanged. It opens no transaction of its own, so the caller must hold one for all the
// tables to change together.
void data_move_replace_blob_folder(db::Connection& conn, const std::string& from, const std::string& to) {
    auto update = [&](const char* table) {
        // A table name cannot be a bound parameter, so it is joined into the text; it comes only
        // from the constant lists above.
        conn.prepare(std::string("UPDATE main.") + table + " SET blob_path = REPLACE(blob_path, ?1, ?2)")
            .bind_all(from, to)
            .run();
    };
    for (const char* table : kDataMoveBlobTables) update(table);
    for (const char* table : kDataMoveOptionalBlobTables)
        if (conn.table_exists(table)) update(table);
}

}  // namespace ovik::library
