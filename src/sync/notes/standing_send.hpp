#pragma once
// What goes with an item's row to another device, by every road: the versions standing beside
// it here, with their bodies, and for a chat the merge bases held here of every version they
// name, so that a device holding them all shows what this one shows.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "sync/apply/apply_types.hpp"

namespace ovik::sync {

struct StandingSend {
    std::vector<Version> standing;
    std::vector<MergeBase> bases;
};

// For the row `row` of the item.
StandingSend standing_to_send(db::Db& db, const Entry& row);

}  // namespace ovik::sync
