#pragma once
// The journal of a move of the open vault. Written before anything moves into a folder of the
// application's own data (not into either library folder: whichever of the two places is
// opened next must find it), it names every item's two places and which new places already
// held something; the blob-path rewrite records the journal's id in `data_moves` of the moved
// database in the same transaction. The page writes its pointer to the new place only after
// the move has answered, so the journal outlives the move, and the place opened next settles
// it: opened at the old place (a crash came before the pointer was written, or the user chose
// it), every item goes back and a rewrite that had committed is undone; opened at the new
// place, every item still at the old place follows and the blob paths are rewritten once.
// Either way every item reads at the place opened, and the journal goes last, so a crash
// while settling settles again at the next open.
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ovik::db {
class Connection;
}
namespace ovik::vault {
class Vault;
}

namespace ovik::library {

struct DataMoveJournal {
    std::string id;
    std::string old_db, new_db, old_folder, new_folder, old_blobs, new_blobs, old_images, new_images;
    // Whether "-wal", "-shm", the marker and the four folders were already at the new place.
    std::array<bool, 2> companions_there{};
    // Where a "-wal" or "-shm" that was already at the new place is set aside (renamed, never
    // deleted) before the moved database could open beside it and replay another database's
    // log: "{new_db}-wal.stray-{id}"; empty when none was there.
    std::array<std::string, 2> companions_set_aside{};
    bool marker_there = false;
    std::array<bool, 4> folders_there{};
};

// "{folder}/{name}" (the name alone for an empty folder): paths inside a data root are text.
std::string data_root_item(const std::string& folder, const char* name);

// The claim marker between two folders: the new one's own is kept (the old one deleted), else
// the old one moves. Answers whether it moved; a failed move is thrown.
bool data_root_marker_move(const std::string& old_folder, const std::string& new_folder);

// Every occurrence of the blob folder `from` in a stored path of the tables that keep them
// becomes `to`, in the caller's transaction.
void data_move_replace_blob_folder(db::Connection& conn, const std::string& from, const std::string& to);

// The folder of the journals: the application data folder's "data-moves".
std::string data_move_journals_dir(const std::string& app_data);

// "{journals}/{id}.json", written with write_atomic (0600) after the folder is made (0700).
// Throws the file system's text.
void data_move_journal_write(const std::string& journals, const DataMoveJournal& journal);
void data_move_journal_remove(const std::string& journals, const DataMoveJournal& journal) noexcept;

// The four folder moves of a journal, in the order the move makes them: exports,
// folder-backups, blobs, images.
struct FolderPair {
    std::string from, to;
};
std::array<FolderPair, 4> data_move_folders(const DataMoveJournal& journal);

// What of a move's items has gone to the new place.
struct DataMoveProgress {
    bool db_moved = false, marker_moved = false;
    std::size_t folders_moved = 0;
};
// Moves every item still at the old place to the new one, in the move's order (the database,
// its companions once the new place's own are set aside, the marker, the folders); what already moved is passed over. `step` names
// each step before it runs ("database", "marker", "folders"). The first failure is thrown.
void data_move_items(const DataMoveJournal& journal, DataMoveProgress& progress,
                     const std::function<void(std::string_view)>& step);

// The names a move sets the new place's own companions aside under (journal.id must be set).
void data_move_plan_set_aside(DataMoveJournal& journal);

// The moved companions go back to the old place, and those set aside take their names again.
// Throws the first failure.
void data_move_companions_back(const DataMoveJournal& journal);

// On the database at its new place, in one transaction: the stored blob paths rewritten from
// the old blob folder to the new one and the journal's id recorded. Throws the database's text
// (the transaction rolled back).
void data_move_rewrite(db::Connection& conn, const DataMoveJournal& journal);

// Settles every journal in `journals` of a move from or to `db_path`, if any: the move
// finishes when `db_path` is its new database, and is undone when it is its old one. Never
// throws; a journal that cannot be settled stays for the next open (and is logged).
void data_move_settle(const std::string& journals, const std::string& db_path, vault::Vault& vault) noexcept;

}  // namespace ovik::library
