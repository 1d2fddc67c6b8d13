#pragma once
// What other devices changed that this vault lacks, from their stored notes: the answer of
// `sync_notes`, which the page words as one bell entry per device.
#include <cstdint>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "sync/notes/note_records.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

inline constexpr std::int64_t kOfflineMs = 259'200'000;  // three days

// Newest note first; devices whose notes list nothing lacking here are left out.
std::vector<PeerView> banner(const vault::Vault& vault, db::Db& db, const std::string& me, std::int64_t now);

}  // namespace ovik::sync
