#pragma once
// The open conflicts follow what stands: a conflict is open on a device exactly while the
// versions standing there give it (apply/standing_show.hpp). A row they no longer give goes, and
// its stored version to the sync trash where it no longer stands (a version was made after it);
// one a person's choice or another device's settlement closed stays closed. A conflict kept
// against another device's restore is not one of theirs: it stays until the person settles it.
#include <cstddef>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/db.hpp"
#include "sync/apply/sync_tables.hpp"
#include "sync/ledger/entry.hpp"

namespace ovik::sync {

// The rows over (kind, id) made to follow `given` (what stands gives, placement-only ones left
// out) and `standing` (the versions that stand there); returns the given rows still to insert.
std::vector<NewConflictRow> conflicts_follow(db::Connection& conn, std::string_view kind, std::string_view id,
                                             const std::vector<NewConflictRow>& given, const std::vector<Entry>& standing);

// After versions made here (a save, a choice, a put-back): every open row whose stored version
// no longer stands goes, that version to the trash. The rows gone.
std::size_t conflicts_follow_saves(db::Db& db);

}  // namespace ovik::sync
