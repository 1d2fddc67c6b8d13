#pragma once
// The decision for one item when another device's version of it arrives: nothing, take theirs,
// merge the two, or keep one and list the other as a conflict; chats that both sides continued
// differently are split into a branch chat. Pure functions: every device reaches the same result
// for the same pair, whichever of the two devices decides.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "sync/ledger/entry.hpp"

namespace ovik::sync {

// One conflict before it is stored; `at` is the storer's.
struct ConflictRecord {
    std::string id;  // 32 hex digits
    Entry loser;     // the version the library does not show
    std::string winner_hash;
    std::optional<std::string> branch;  // for a fork, the branch item holding the loser
    nlohmann::json body;                // the loser's body (null for a deletion)
    std::string reason;                 // "edit", "fork", "deleted", "restore"
    bool mine = false;                  // the loser is this device's own version
};

struct MergeOutcome {
    std::optional<Entry> entry;                               // the item's ledger row to record
    std::optional<nlohmann::json> body;                       // its body; absent: ledger only
    std::optional<ConflictRecord> conflict;
    std::optional<std::pair<Entry, nlohmann::json>> branch;   // a new item with its row
};

// The recorded merge base (a chat body without its messages) under a hash, or nothing.
using BaseLookup = std::function<std::optional<nlohmann::json>(const std::string& hash)>;

// `local` is none when there is no local row or no local item for it; `local_body` must be the
// item's current body whenever the local row is live and the two can have diverged.
MergeOutcome merge_entry(const std::optional<Entry>& local, const nlohmann::json& local_body, const Entry& incoming,
                         const nlohmann::json& incoming_body, const BaseLookup& base);

// Equal content hashes; an absent value counts as null.
bool content_equal(const nlohmann::json* a, const nlohmann::json* b);

// First 32 hex digits of SHA-256 over kind, id, winner hash and loser hash, NUL-separated.
std::string conflict_id(std::string_view kind, std::string_view id, std::string_view winner_hash,
                        std::string_view loser_hash);
ConflictRecord conflict_record(std::string reason, const Entry& winner, const Entry& loser, const nlohmann::json& loser_body,
                               bool mine);
// The item id, "~" and the first 12 characters of the hash.
std::string branch_id(std::string_view item_id, std::string_view hash);

// On a device that receives a branch chat made elsewhere: the fork conflict the merging device
// recorded, with the same id, or nothing when the entry is not such a branch. `source` is the
// local row of the chat before the branch id's last "~".
std::optional<ConflictRecord> fork_conflict_make(const Entry& branch, const nlohmann::json& branch_body,
                                                 const std::optional<Entry>& source);

// The id a branch names as its source (the text before its last "~"), or nothing.
std::optional<std::string> branch_source_id(std::string_view id);

}  // namespace ovik::sync
