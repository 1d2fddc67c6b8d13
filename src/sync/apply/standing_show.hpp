#pragma once
// What a device shows of an item, read from the versions that stand alone (ledger/versions.hpp),
// so that every device holding the same versions shows the same and lists the same conflicts:
//
// - A version that holds what it and another standing version were last both made after, where
//   the other changed the item since, stands quietly: the other is the answer, with nothing to
//   choose. Of versions of one content the first stands for them all.
// - Of the others, the live ones in the version order: the first is shown (an edit stays over a
//   deletion); for a chat each next one is joined to what is shown so far (its messages extend
//   the other's; the other fields merged against the version both were made from) or goes to a
//   branch chat of its own where the messages part ways.
// - Each other version is an open conflict against what is shown: "edit" (another content, or
//   a chat field both changed), "fork" (the branch holds it) or "deleted" (a deletion beside
//   an edit). With no live version the item is deleted and nothing is open.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/apply/merge.hpp"
#include "sync/ledger/versions.hpp"

namespace ovik::sync {

struct Shown {
    Entry row;            // the row the ledger records: a standing version's, or a merged chat's
    nlohmann::json body;  // the library's body (null for a deletion)
    std::vector<ConflictRecord> conflicts;
    std::vector<std::pair<Entry, nlohmann::json>> branches;  // chats the messages parted into
    std::vector<std::string> bases;                          // merge bases the joins read
};

// `standing` as versions_standing gives them, with their bodies; `here` this device's id (a
// conflict whose stored version it made is its own).
Shown standing_show(const std::vector<Version>& standing, const BaseLookup& base, const std::string& here);

}  // namespace ovik::sync
