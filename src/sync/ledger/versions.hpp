#pragma once
// The versions of one item a device has seen, and which of them stand: those no other seen
// version was made after. Whatever order the same versions arrive in, the same ones stand, and
// what the library shows, which conflicts are open and what the next version is made from are
// read from them alone (apply/standing_show.hpp).
//
// A version of this program is told by the device and number it marks itself with, and what it
// was made after by its clock (clock.hpp). A version without its own mark (one of a device that
// keeps plain histories, or written before marks) is told by its content and what its history
// names, as plain histories read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/ledger/entry.hpp"

namespace ovik::sync {

// One version with its body (JSON null for a deletion).
struct Version {
    Entry entry;
    nlohmann::json body;
    bool operator==(const Version&) const = default;
};

// Its identity: device and number (and content) for a version that marks itself, its content for
// any other.
std::string version_id(const Entry& e);
// Whether `later` was made after `earlier`: it has seen it, so `earlier` no longer stands beside it.
bool version_seen(const Entry& later, const Entry& earlier);
// The version order: of two versions made apart from one, the lower device's first (device ids
// as bytes), and so every version made after it; of two each holding a newer version of a device
// than the other, the one that holds it of the lowest such device; a branch's first row
// (`forked_first`) after every device's, by its content. The first keeps an item where only one
// can.
bool version_before(const Entry& a, const Entry& b);
// The versions no other of them has seen, each once, in the version order.
std::vector<Version> versions_standing(std::vector<Version> versions);
// What stands once `arriving` meets what stands `here`: a device keeps only what stands, and
// whatever order the same versions arrive in, the same ones stand.
std::vector<Version> standing_absorb(std::vector<Version> here, const std::vector<Version>& arriving);

// Of two versions standing side by side, `u` holds what the two were last both made after and
// `v` does not: only `v` changed the item since they parted, so `v` is the answer (a three-way
// merge against their common version). False where that common version cannot be told.
bool version_unchanged_beside(const Entry& u, const Entry& v);

// What a device holds of an item, in one text two devices holding the same versions share: a
// digest of the standing versions' ids (two versions of one content are two versions).
std::string standing_key(const std::vector<Entry>& standing);
// The same from the row and the versions stored beside it (standing_store.hpp).
std::string row_key(const Entry& row, const std::vector<Entry>& beside);
// What a change note says a device holds of an item: where one version of this program stands
// alone, that version's clock mark (a device that holds it, or a version made after it, holds
// all of it); else the key of what stands.
std::string held_mark(const Entry& row, const std::vector<Entry>& beside);
// Whether what stands here (`standing`) holds all that `mark` says the other device holds.
bool holds_marked(const std::vector<Entry>& standing, const std::string& mark);

// The next version made here from what stands: the row the library shows and the versions
// beside it (`beside`: the standing versions other than the row). Its number is past every one
// of them, its parent the row, its history names them all, its clock joins theirs and marks
// itself.
Entry version_next(const Entry& row, const std::vector<Entry>& beside, std::string hash, bool deleted, std::int64_t at,
                   std::string device, std::optional<std::string> event);
// The first version of an item made here (it marks itself).
Entry version_first(std::string kind, std::string id, std::string hash, std::int64_t at, std::string device,
                    std::optional<std::string> event);
// A deletion made here of what stands.
Entry version_tombstone(const Entry& row, const std::vector<Entry>& beside, std::string device, std::int64_t at);

}  // namespace ovik::sync
