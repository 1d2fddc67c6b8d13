#pragma once
// The versions that stand beside an item's row in the ledger (a conflict's other side, the parts
// of a merged chat), with their bodies: one `sync_state` row per such item, none for the others,
// so the common item costs nothing. The row is a standing version itself unless it is a merged
// chat (clock.hpp), whose parts are all kept here.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "db/db.hpp"
#include "sync/ledger/versions.hpp"

namespace ovik::sync {

using StandingItem = std::pair<std::string, std::string>;  // (kind, id)

// The versions beside the row of (kind, id); none when only the row stands. A damaged record
// reads as none.
std::vector<Version> standing_beside_read(db::Connection& conn, std::string_view kind, std::string_view id);
std::vector<Version> standing_beside_read(db::Db& db, std::string_view kind, std::string_view id);
// Every item with versions beside its row, with their entries (bodies left null): one read.
std::map<StandingItem, std::vector<Entry>> standing_beside_entries(db::Connection& conn);
std::map<StandingItem, std::vector<Entry>> standing_beside_entries(db::Db& db);
// Writes the versions beside the row (none: the record goes), on a connection the caller holds.
void standing_beside_write(db::Connection& conn, std::string_view kind, std::string_view id,
                           const std::vector<Version>& beside);
// The entries of `versions`.
std::vector<Entry> entries_of(const std::vector<Version>& versions);

}  // namespace ovik::sync
