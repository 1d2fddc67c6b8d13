#pragma once
// Publishing this device's endpoint record through a notes transport, taking it down again,
// keeping the records other devices published, and picking the members to dial from them.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "sync/keys/sync_keys.hpp"
#include "sync/notes/addr_record.hpp"
#include "sync/records/sync_record.hpp"
#include "sync/transport/record_poster.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

// Posts `own` (kept with `at` 0) on the poster's transport, labelled `label`, unless the same
// record went out there less than 25 days ago; whether it posted. The earlier record is taken
// down once the new one is out. Failures are thrown.
bool direct_address_publish(const RecordPoster& p, db::Db& db, const std::string& label, const Addr& own, std::int64_t now);

// Takes this device's record off the transport; 1 when there was one, else 0.
int direct_address_withdraw(const RecordPoster& p, db::Db& db, const std::string& label);

// Keeps a received "addr" record when it is newer than the kept copy and reads as a record of
// this format with a valid endpoint id; whether it was kept.
bool direct_addr_take(const SyncGroupKeys& keys, db::Db& db, const std::string& me, const SyncRecord& r);

// The members other than `me`, not removed, whose kept record was published less than 30 days
// before `now`, in roster order. A failed read is thrown.
std::vector<std::pair<std::string, Addr>> direct_dial_candidates(const vault::Vault& vault, db::Db& db, const std::string& me,
                                                                 std::int64_t now);

}  // namespace ovik::sync
