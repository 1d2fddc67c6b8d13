#pragma once
// The posting half of a notes round, once per transport: number this device's new local
// changes, work out what the other recent devices still lack, post those changes as a new
// generation of parts when the live ones do not carry them, retire generations nobody needs,
// and post this device's change note, padded to a size class, when its content changed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/keys/sync_keys.hpp"
#include "sync/notes/note_records.hpp"
#include "sync/transport/sync_transport.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

struct NoteWriteIn {
    const vault::Vault& vault;
    db::Db& db;
    const SyncGroupKeys& keys;
    DeviceFiles& files;
    const DeviceIdentity& identity;
    std::string name;            // this device's display name, may be empty
    std::string transport_name;  // "folder" or "relay"
    SyncTransport& transport;
    std::int64_t now = 0;  // ms since 1970
    bool worked = false;   // the read step applied something: post the note at once
    std::size_t budget = 0;  // bytes of items one generation carries; 0: generation_budget
};

inline constexpr std::int64_t kRecentNoteMs = 2'592'000'000;   // 30 days
inline constexpr std::int64_t kFullRepostMs = 172'800'000;     // 2 days
inline constexpr std::int64_t kNoteRepostMs = 86'400'000;      // 1 day
inline constexpr const char* kNoteTooLarge = "This device's sync note is too large.";
inline constexpr const char* kNoteOverflow = "a sync note overflowed its size";

// What one generation may carry on a transport: the relay's quota would refuse more and the
// refused generation would be posted again every round. The rest follows in later rounds.
std::size_t generation_budget(const SyncTransport& transport);

// The note's payload: its JSON with as many pending entries as fit, then spaces up to 4,096,
// 16,384 or 32,768 bytes. The entries alone choose the size; the marks of the leading entries
// go in the room that leaves.
std::string note_payload(Note note);

// The sync_state key naming records about to be posted on transport `t`, and what it names.
std::string posting_key(std::string_view t);
struct Posting {
    std::string box;
    std::vector<std::uint64_t> seqs;
};
// None when absent or unreadable.
std::optional<Posting> posting_read(db::Db& db, std::string_view t);
// This device's live generations on `t` ("gens:"), and its last posted note ("mynote:");
// unreadable values read as none. A failed read is thrown.
std::vector<Gen> gens_stored(db::Db& db, std::string_view t);
std::optional<Gen> my_note_stored(db::Db& db, std::string_view t);

// Fails with the first failing step's text; what was written before stays.
void sync_note_write(const NoteWriteIn& in);

}  // namespace ovik::sync
