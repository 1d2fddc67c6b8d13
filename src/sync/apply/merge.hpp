#pragma once
// How two versions of one item are set side by side: the conflict record that lists the one
// the library does not show, and for chats the join of two versions whose messages one extends
// (the other fields merged against the version both were made from) or the branch chat that
// takes one of two that went on differently. Pure functions: every device reaches the same
// result for the same two versions.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "sync/ledger/entry.hpp"
#include "sync/ledger/versions.hpp"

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

// The recorded merge base (a chat body without its messages) under a hash, or nothing.
using BaseLookup = std::function<std::optional<nlohmann::json>(const std::string& hash)>;

// Equal content hashes; an absent value counts as null.
bool content_equal(const nlohmann::json* a, const nlohmann::json* b);

// First 32 hex digits of SHA-256 over kind, id, winner hash and loser hash, NUL-separated.
std::string conflict_id(std::string_view kind, std::string_view id, std::string_view winner_hash,
                        std::string_view loser_hash);
ConflictRecord conflict_record(std::string reason, const Entry& winner, const Entry& loser, const nlohmann::json& loser_body,
                               bool mine);

// The messages of a chat body (an empty list where it has none).
const nlohmann::json& chat_messages(const nlohmann::json& body);

// Two live versions of a chat, `first` before `second` in the version order.
struct ChatJoin {
    // The messages parted: the second goes to a branch chat, its entry and body; `shared`
    // messages lead both.
    std::optional<std::pair<Entry, nlohmann::json>> branch;
    std::size_t shared = 0;
    // Else the joined version: its body and the row it is (the first, the second, or a merged
    // row made of both, which names itself merged); a field both changed differently keeps the
    // first's value and is a conflict.
    nlohmann::json body;
    Entry row;
    bool field_conflict = false;
    // The hash of the version both were made from whose fields the join read, when it read one.
    std::optional<std::string> base;
};
ChatJoin chat_join(const Version& first, const Version& second, const BaseLookup& base);

}  // namespace ovik::sync
