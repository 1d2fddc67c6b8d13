#pragma once
// The journal of a move of the open vault. Written beside the old database before anything
// moves, it names every item's two places and which new places already held something; the
// blob-path rewrite records the journal's id in `data_moves` of the moved database, and the
// journal's path in `data_move_journals`, in the same transaction. The page writes its pointer
// to the new place only after the move has answered, so the journal outlives the move: whoever
// opens the old place first (a crash came before the pointer was written) settles it, every
// item goes back and a rewrite that had committed is undone; whoever opens the new place (the
// pointer names it) removes it, and the move is finished.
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
void data_move_mark(db::Connection& conn, const DataMoveJournal& journal);
// On the library opened at its new place: the journals of its finished moves are removed.
// Never throws (a failure is logged and left for the next open).
void data_move_finish(db::Connection& conn) noexcept;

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
