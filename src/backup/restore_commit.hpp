#pragma once
// The second half of a restore: the staged files moved into place and the staged rows copied
// into the vault in one transaction, all or nothing, across a crash too (the journal of
// library/restore_journal.hpp).
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backup/job.hpp"
#include "db/connection.hpp"

namespace ovik::backup {

// Called at each step of the commit ("journal written", "moved", "files moved", "committed");
// the crash tests kill the process there.
using CommitHook = std::function<void(std::string_view step)>;
// Runs last inside the commit's transaction, on the vault's connection, so what it writes lands
// with the rows or not at all; a throw undoes the commit.
using CommitLast = std::function<void(db::Connection& conn)>;

// Takes the stage connection: one to `stage.db` is closed once the file list is read; rows staged
// in memory (stage_db_open_memory) are copied from that database, attached in the transaction.
// Fails with the database's or the file system's text, "db not initialized" or "vault is
// locked", after which the vault's rows and files are as before. A file it replaces that an
// earlier synced batch still owes (`restore_writes`) is owed no more once it commits.
void restore_commit(const JobContext& ctx, const std::string& staging, std::unique_ptr<db::Connection> stage,
                    Progress& progress, const CommitHook& hook = {}, const CommitLast& last = {});

// The files a direct commit wrote and the folders that hold them, not yet flushed, and the
// batch's stage in memory, given back once the batch is done.
struct WrittenFiles {
    std::vector<std::string> files;
    std::set<std::string> folders;
    std::unique_ptr<db::Connection> stage;
};

// Makes `written` durable; fails with the file system's text.
void written_files_flush(const WrittenFiles& written);
// Once the batch is done (its files flushed and their record dropped, or left to the settling):
// the stage given back for a later batch (stage_db_release_memory) and a spare file made in
// each folder it wrote to (spare_files_make), both after what waits for the batch.
void written_files_done(WrittenFiles& written) noexcept;

// Sync's batch, staged in memory (stage_db_open_memory, files as rows): each file written beside
// its place, the rows copied and the files recorded in `restore_writes` in one transaction
// ("committed"), then the files moved into place ("files written"), flushed, and their record
// dropped. A stop before the commit leaves the vault as it was (a temporary file is tidied away
// at the next start); after it, the next settling (library::restore_recover) writes the files. Fails
// with the database's or the file system's text; a failure after the commit leaves the files to
// that settling. With `left`, the files are not flushed nor their record dropped here: both are
// left to the caller (written_files_flush, then library::restore_writes_clear in its next
// transaction, then written_files_done), and `left->files` are the files the record names (none:
// there is no record).
void restore_commit_direct(const JobContext& ctx, std::unique_ptr<db::Connection> stage, const CommitHook& hook = {},
                           WrittenFiles* left = nullptr, const CommitLast& last = {});

// The ATTACH key text of `stage.db`: the raw-key literal; the caller wipes it.
std::string stage_attach_key(const vault::Vault& vault);

}  // namespace ovik::backup
