#pragma once
// Writing the accepted items of a batch into the library, kind by kind, and proving each arrived:
// documents, folders, filings and whole settings through the restore worker (one small archive
// in memory), members into the roster, list entries into their settings, other devices'
// conflict settlements, and art. Only the entries that read back with their hash are returned.
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "backup/restore_commit.hpp"
#include "db/connection.hpp"
#include "sync/apply/apply_types.hpp"

namespace ovik::sync {

// The ledger rows of the items a write lands (the restore commit, a list row, the roster, a
// conflict's settlement), written in that write: the items that already read back as sent
// inside its transaction are recorded there by `record` (on its connection), so no stop after
// it leaves them looking like changes made here.
struct BatchLedger {
    std::function<void(db::Connection& conn, const std::vector<Entry>& proven)> record;
    // (kind, id, hash) of the entries so recorded, once the commit has landed.
    std::set<std::tuple<std::string, std::string, std::string>> recorded;
};

// Appends to `skipped` the lines of items not written; fails with the text of a step that
// could not run (what earlier phases wrote stays). Given `owed`, the files written are left for
// the caller to flush and their record to drop (backup::written_files_flush, then apply_commit or
// writes_record_drop) before it lets go of the sync lock; `owed->files` are those the record
// names (none: there is no record). Given `ledger`, the entries it records are among those
// returned, and their heads are stored with them.
std::vector<Entry> apply_bodies(const ApplyCtx& ctx, const std::vector<Incoming>& writes, std::vector<std::string>& skipped,
                                backup::WrittenFiles* owed = nullptr, BatchLedger* ledger = nullptr);

}  // namespace ovik::sync
