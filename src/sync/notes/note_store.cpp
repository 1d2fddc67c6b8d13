/*
 * Turns stored decimal text into numbers and stored rows into notes, where one bad row is skipped
 * without losing the rest.
 */
#include "sync/notes/note_store.hpp"

#include <limits>
#include <set>

#include "core/error.hpp"
#include "sync/group/group_store.hpp"
#include "sync/ledger/sync_state.hpp"

namespace ovik::sync {

std::optional<std::uint64_t> decimal_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow wraps silently: with v at
        // 1844674407370955161 a last digit 5 just fits, while 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::uint64_t lenient_u64(const std::optional<std::string>& text) {
    return text ? decimal_u64(*text).value_or(0) : 0;
}

std::vector<Seen> sync_note_load(const vault::Vault& vault, db::Db& db, std::string_view me) {
    std::set<std::string, std::less<>> removed;
    // Runs outside the try below, so an Error while loading the roster reaches the caller.
    for (const auto& m : roster_load(vault, db))
        if (m.removed) removed.insert(m.device);
    std::vector<Seen> out;
    for (const auto& [key, value] : sync_state_scan(db, kNoteKeyPrefix)) {
        try {
            Seen s = seen_read(value);
            // The device compared is the one named inside the note, not the row's key.
            if (s.note.device == me || removed.contains(s.note.device)) continue;
            out.push_back(std::move(s));
        } catch (const Error&) {
            // A stored note that no longer reads is left for a newer one to replace.
        }
    }
    return out;
}

void poll_due_mark(db::Db& db) { sync_state_set(db, "poll_due", "1"); }

}  // namespace ovik::sync
