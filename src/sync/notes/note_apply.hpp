#pragma once
// Applying the items of one complete generation from another device: local edits recorded
// first, each item turned into an entry with its body (whole, or a chat splice rebuilt on the
// version held here), items open on this desktop held back, the batch applied through the
// ledger, and the items that must be offered again remembered.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/apply/apply_types.hpp"
#include "sync/notes/note_records.hpp"

namespace ovik::sync {

// Whether the desktop has (kind, id) on screen now ("art" asked as its card).
using LeaseLookup = std::function<bool(std::string_view kind, std::string_view id)>;
// Told the items sync wrote here.
using AppliedHook = std::function<void(const std::vector<std::pair<std::string, std::string>>&)>;

struct NoteApplyOut {
    std::vector<std::string> texts;
    std::uint64_t taken = 0;
    std::uint64_t conflicts = 0;
    bool retry = false;  // an item was left alone because it is open here
    // (kind, id) -> the lowest seq of an item of that key held back
    std::map<std::pair<std::string, std::string>, std::uint64_t> held_back;
};

// Only chats and cards are leased; a card's picture follows its card.
bool lease_held_here(const LeaseLookup& leased, std::string_view kind, std::string_view id);

// `note` is the other device's stored note, `gen_at` the generation's time. Failures of the
// scan, the ledger reads and apply and the mark deletes are thrown; unusable items are not
// failures.
void note_items_apply(const ApplyCtx& ctx, const std::vector<Item>& items, const Note& note, std::int64_t gen_at,
                      bool has_settings, const LeaseLookup& leased, const AppliedHook& applied, NoteApplyOut& out);

}  // namespace ovik::sync
