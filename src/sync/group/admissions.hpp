#pragma once
// Who let each device into this device's roster, and the lobby approvals this device gave that
// still wait for the device they let in, kept in `sync_state`. Another device's record of a new
// member is taken only when a member or such an approval let that device in (sync/apply decides
// it), and a key rotation hands no copy of its key to a device that only a device it leaves out
// let in here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"

namespace ovik::sync {

// How long an approval given through the lobby waits for its device's first record: the reach
// within which the change notes count another device as heard from.
inline constexpr std::int64_t kLobbyAdmissionMs = 2'592'000'000;  // 30 days

// The device that let `device` in here, as the record that made it a member named it.
std::optional<std::string> admitted_by(db::Db& db, std::string_view device);
void admitted_by_record(db::Db& db, std::string_view device, std::string_view admitter);

// This device approves at `at` (milliseconds) the lobby request `rid`, which `device` made;
// dropped again when the approval could not be sent.
void lobby_admission_add(db::Db& db, std::string_view rid, std::string_view device, std::int64_t at);
void lobby_admission_drop(db::Db& db, std::string_view rid);
// Uses up every approval given to `device` within kLobbyAdmissionMs before `now`, dropping the
// lapsed ones of any device; false when `device` had none. An approval lets in only the device
// whose request it answered, never another that names itself.
bool lobby_admission_take(db::Db& db, std::string_view device, std::int64_t now);

}  // namespace ovik::sync
