#pragma once
// The second half of a restore: the staged files moved into place and the staged rows copied
// into the vault in one transaction, all or nothing, across a crash too (the journal of
// library/restore_journal.hpp).
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backup/job.hpp"
#include "db/connection.hpp"

namespace ovik::backup {

// Called at each step of the commit ("journal written", "moved", "files moved", "committed");
// the crash tests kill the process there.
using CommitHook = std::function<void(std::string_view step)>;

// Takes the stage connection: one to `stage.db` is closed once the file list is read; rows staged
// in memory (stage_db_open_memory) are copied from that database, attached in the transaction.
// Fails with the database's or the file system's text, "db not initialized" or "vault is
// locked", after which the vault's rows and files are as before.
void restore_commit(const JobContext& ctx, const std::string& staging, std::unique_ptr<db::Connection> stage,
                    Progress& progress, const CommitHook& hook = {});

// Sync's batch, staged in memory (stage_db_open_memory, files as rows): the rows copied and
// the files recorded in `restore_writes` in one transaction ("committed"), then the files written
// and flushed ("files written") and their record dropped. A stop before the commit leaves the
// vault as it was; after it, the next settling (library::restore_recover) writes the files. Fails
// with the database's or the file system's text; a failure after the commit leaves the files to
// that settling. With `record_left`, the record is not dropped here but left to the caller's next
// transaction (library::restore_writes_clear), and `*record_left` says whether there is one.
void restore_commit_direct(const JobContext& ctx, std::unique_ptr<db::Connection> stage, const CommitHook& hook = {},
                           bool* record_left = nullptr);

// The ATTACH key text of `stage.db`: the raw-key literal; the caller wipes it.
std::string stage_attach_key(const vault::Vault& vault);

}  // namespace ovik::backup
