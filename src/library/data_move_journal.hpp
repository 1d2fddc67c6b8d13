#pragma once
// The journal of a move of the open vault. Written beside the old database before anything
// moves, it names every item's two places and which new places already held something; the
// blob-path rewrite records the journal's id in `data_moves` of the moved database in the same
// transaction. Until the move has succeeded the page's pointer still names the old place, so
// whoever opens that database first settles a journal left behind by a crash: every item goes
// back to the old place, and a rewrite that had committed is undone.
#include <array>
#include <cstddef>
#include <string>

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
    bool marker_there = false;
    std::array<bool, 4> folders_there{};
};

// "{folder}/.ovik-data-move.json".
std::string data_move_journal_path(const std::string& old_folder);

// Written with write_atomic (0600). Throws the file system's text.
void data_move_journal_write(const DataMoveJournal& journal);
void data_move_journal_remove(const DataMoveJournal& journal) noexcept;

// Inside the rewrite's transaction.
void data_move_mark(db::Connection& conn, const std::string& id);

// The four folder moves of a journal, in the order the move makes them: exports,
// folder-backups, blobs, images.
struct FolderPair {
    std::string from, to;
};
std::array<FolderPair, 4> data_move_folders(const DataMoveJournal& journal);

// Settles the journal beside `db_path`, if any: the library is whole at the old place again.
// Never throws; a journal that cannot be settled stays for the next open (and is logged).
void data_move_recover(const std::string& db_path, vault::Vault& vault);

}  // namespace ovik::library
