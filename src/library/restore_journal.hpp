#pragma once
// The restore commit's journal and its recovery. A restore moves staged files over live ones
// and then commits the rows in one transaction; a crash in between would leave new files under
// old rows. So before the first move the commit writes "commit.json" in the staging folder (a
// random id, every move with its set-aside name, the thumbnails to drop), and the transaction
// records the id in `restore_commits` of the vault's main database. Whoever opens the vault's
// database, and whoever deletes a staging folder, first settles a journal left behind: id
// committed, the commit is finished; else every move is undone, last first.
//
// Sync's batches commit the other way round (backup::restore_commit_direct): no staging folder;
// the transaction that writes the rows also records each file still to write, bytes and all, in
// `restore_writes`, and the files follow. Settling writes what such a record holds, so the
// transaction is the one step that decides whether a batch landed. A record without bytes owes
// the file's removal (a picture another device's newer one replaces).
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ovik::db {
class Connection;
}

namespace ovik::library {

inline constexpr const char* kRestoreStagingName = ".restore-staging";
inline constexpr const char* kCommitJournalName = "commit.json";

struct JournalMove {
    std::string dest;
    std::string staged;
    std::string aside;     // where the file found at `dest` goes
    bool existed = false;  // whether `dest` held a file before the commit
};

struct CommitJournal {
    std::string id;
    std::vector<JournalMove> moves;
    std::vector<std::pair<std::string, std::string>> thumbs;  // (images folder, key)
};

// Written with write_atomic (0600). Throws the file system's text.
void journal_write(const std::string& staging, const CommitJournal& journal);

// "CREATE TABLE IF NOT EXISTS restore_commits (id TEXT PRIMARY KEY)" in `main`.
void restore_commits_ensure(db::Connection& conn);

// "CREATE TABLE IF NOT EXISTS restore_writes (dest, bytes, thumb)" in `main`: the files a
// committed transaction still owes (thumb: the image key whose thumbnails go with the file).
void restore_writes_ensure(db::Connection& conn);

// In the caller's transaction: `dest` and the thumbnails of image key `thumb` beside it are to
// be removed once it commits. Then the removal itself, and its record dropped.
void restore_removal_owe(db::Connection& conn, const std::string& dest, const std::string& thumb);
void restore_removal_do(db::Connection& conn, const std::string& dest, const std::string& thumb);

// One file a committed sync batch owes, written atomically (0600, flushed) with the folders it
// needs.
void restore_write_owed(const std::string& dest, std::span<const std::uint8_t> bytes);

// Writes every file `restore_writes` records (atomically, 0600, flushed) or removes it (a record
// without bytes), drops the thumbnails, then the records. False (records kept) when a write
// failed; never throws.
bool restore_writes_settle(db::Connection& conn);

// Drops the record of `restore_writes` once every file it names is written and flushed.
void restore_writes_clear(db::Connection& conn);

// Rename, else a copy to a temporary name beside `target` renamed over it and the source
// removed. Replaces `target`. Throws the file system's text.
void move_replacing(const std::string& source, const std::string& target);

// Puts back every move of the journal, last first, whether or not it was made; failures are
// passed over. False when one failed.
bool journal_undo(const CommitJournal& journal);

// Settles the staging folder of `data_dir` on `conn` (the vault's own database): first the files
// a committed sync batch still owes (restore_writes_settle), then: no folder,
// nothing; no journal, the folder goes; a committed journal drops its thumbnails, the folder
// goes, then its row; an uncommitted one is undone and the folder goes. Idempotent. Returns
// false when a folder had to be kept (an undo step failed); never throws.
bool restore_recover(const std::string& data_dir, db::Connection& conn);

}  // namespace ovik::library
