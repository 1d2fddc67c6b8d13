#pragma once
// One version of one syncable item as the ledger records it and devices exchange it (what a
// version was made after, and which versions stand, is versions.hpp's).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/record_decode.hpp"

namespace ovik::sync {

inline constexpr std::size_t kHistoryMax = 32;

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

// The entry's own hash is `hash`, or its history holds it.
bool entry_knows(const Entry& e, std::string_view hash);
// The first version of an item, as a row with no history.
Entry entry_first(std::string kind, std::string id, std::string hash, std::int64_t at, std::string device,
                  std::optional<std::string> event);
// SHA-256 of "qel-sync/v1/deleted", a zero byte and `hash`: the same deletion of the same
// version gives the same hash on every device, and no canonical text starts like its input.
std::string tombstone_hash(std::string_view hash);

// The item id, "~" and the first 12 characters of the hash.
std::string branch_id(std::string_view item_id, std::string_view hash);
// The id a branch names as its source (the text before its last "~"), or nothing.
std::optional<std::string> branch_source_id(std::string_view id);
// The first row of a branch parted off a chat's version at a join: one version whichever device
// parted it, though its row names the device and time of the version it came from.
bool forked_first(const Entry& e);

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
