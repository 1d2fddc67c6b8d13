#pragma once
// The other devices' notes as this device keeps them in `sync_state`, and the decimal marks
// beside them.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "sync/notes/note_records.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

inline constexpr std::string_view kNoteKeyPrefix = "note:";

// Optional '+', then decimal digits only, within 64 bits; nothing otherwise.
std::optional<std::uint64_t> decimal_u64(std::string_view text);
// The same, with every unreadable or missing value as 0.
std::uint64_t lenient_u64(const std::optional<std::string>& text);

// The stored notes of the other devices, in store order: rows that do not read are passed
// over, and so are this device's own and those of members the roster marks removed.
std::vector<Seen> sync_note_load(const vault::Vault& vault, db::Db& db, std::string_view me);

// The devices step should poll soon.
void poll_due_mark(db::Db& db);

}  // namespace ovik::sync
