#pragma once
// One version of one syncable item as the ledger records it and devices exchange it, and how
// versions follow one another.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/record_decode.hpp"

namespace ovik::sync {

inline constexpr std::size_t kHistoryMax = 32;
// Of a history's places, the most that marks (below) may take; as many again may hold the
// versions they name as kept, and the rest keep the newest content hashes.
inline constexpr std::size_t kHistoryMarksMax = 12;

// Fields in their declared order, which is also their order when serialized.
struct Entry {
    std::string kind;
    std::string id;
    std::int64_t ver = 0;
    std::string hash;
    std::optional<std::string> parent;  // column parent_hash
    std::vector<std::string> history;   // newest first, at most kHistoryMax
    bool deleted = false;
    std::int64_t at = 0;  // milliseconds since 1970
    std::string device;
    std::optional<std::string> event;

    bool operator==(const Entry&) const = default;
};

// A ledger row read whole: the entry and this device's stamp of its local copy (the stamp
// never leaves the device).
struct LedgerRow {
    Entry entry;
    std::optional<std::string> stamp;
};

// Every field equal.
bool entry_equal(const Entry& a, const Entry& b);

// A history holds, beside the content hashes of the versions an entry was made from, marks:
// texts no content hashes to, each 64 characters, its first telling its kind, the next 15 the
// first characters of the content hash it is about and the 15 after them those of the version
// it names beside it.
//  - set aside ('s'): a version of that content lost to a kept version in a merge;
//  - written again ('w'): a version of that content was written anew on another version, so
//    the content names two versions; whatever is made from the later one carries its mark.
// A version is its content and the marks written-again of that content its history holds: a
// version made from it knows its content and holds those marks too. So the same text written
// again is a new version, never taken for the earlier one.
bool history_mark(std::string_view h);
std::string aside_mark(std::string_view kept, std::string_view aside);
std::string rewrite_mark(std::string_view hash, std::string_view parent);
// Cut to kHistoryMax places, order kept: marks first kept (at most kHistoryMarksMax, newest
// first), then the versions they name as kept, the other places filled with content hashes,
// newest first. A mark outlives the many versions made after it.
void history_trim(std::vector<std::string>& history);
// `h` added at the end unless `e` holds it already or it is `e`'s own hash.
void history_add(std::vector<std::string>& history, const std::string& h, std::string_view own);

enum class Relation { Same, TheirsAhead, OursAhead, Diverged };
Relation entry_relation(const Entry& ours, const Entry& theirs);

// The entry's own hash is `hash`, or its history holds it (content only: the version of that
// content it knows may be another written with the same text).
bool entry_knows(const Entry& e, std::string_view hash);
// `later` was made from the version of content `hash` whose written-again marks are those
// `marks_of`'s history holds: it knows the content and holds each of those marks.
bool version_known(const Entry& later, std::string_view hash, const Entry& marks_of);
// `later` was made from `earlier` (not only from a version of the same content).
bool entry_descends(const Entry& later, const Entry& earlier);

// The version against which `e`'s history marks `v` as set aside (`e`'s own or one it was
// made from), or none. A version made from that kept one (a version put back after the merge,
// the same text typed again there) is a new version, never the one set aside.
std::optional<std::string> set_aside_against(const Entry& e, const Entry& v);
// `e` holds `v`: it is that version, was made from it, or knows it was set aside.
bool entry_covers(const Entry& e, const Entry& v);
// The set-aside marks of `from` that `to` lacks, added to `to`, the history trimmed: what `from`
// was kept over stays kept over in a version taken in its place. Whether any was added.
bool marks_carry(Entry& to, const Entry& from);
// The first version of an item.
Entry entry_first(std::string kind, std::string id, std::string hash, std::int64_t at, std::string device,
                  std::optional<std::string> event);
// The next local version made from `prev`: parent prev's hash, ver one more, history prev's
// hash then prev's history without the new hash or prev's hash, trimmed. Content `prev` knows
// already (an earlier version's, or one it set aside) is marked written again on prev.
Entry entry_next(const Entry& prev, std::string hash, bool deleted, std::int64_t at, std::string device,
                 std::optional<std::string> event);
// SHA-256 of "qel-sync/v1/deleted", a zero byte and `hash`: the same deletion of the same
// version gives the same hash on every device, and no canonical text starts like its input.
std::string tombstone_hash(std::string_view hash);
Entry entry_tombstone(const Entry& live, std::string device, std::int64_t at);

// A copy without the top-level `messages` member of an object (the merge bases of chats).
nlohmann::json without_messages(const nlohmann::json& value);

// The entry as devices exchange it: an object with the fields under their names in order.
nlohmann::ordered_json entry_to_json(const Entry& e);

}  // namespace ovik::sync

// The entry as a record, the one reader of every road an entry comes by (sync/notes/
// entry_record.hpp reads its text and a parsed value): the array form may stop where the
// remaining fields have defaults, but `at` and `device` always come. A history longer than the
// ledger keeps is refused, so no peer's entry stores more.
template <>
struct ovik::ipc::Record<ovik::sync::Entry> {
    using E = sync::Entry;
    static constexpr std::string_view name = "Entry";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        field::required("kind", &E::kind),
        field::required("id", &E::id),
        field::required("ver", &E::ver),
        field::required("hash", &E::hash),
        field::optional("parent", &E::parent),
        field::defaulted("history", &E::history).at_most(sync::kHistoryMax),
        field::defaulted("deleted", &E::deleted),
        field::required("at", &E::at),
        field::required("device", &E::device),
        field::optional("event", &E::event),
    };
};
