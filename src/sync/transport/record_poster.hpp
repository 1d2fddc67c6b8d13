#pragma once
// Putting this device's sealed records into a transport's boxes and taking them down again, one
// record at a time (a note, an address, a picture; the notes' part records build on it). Where
// the transport has a delete key, every record carries the hash of its delete secret and only
// that secret takes it down.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/sha256.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/keys/sync_keys.hpp"
#include "sync/transport/sync_transport.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

// This device posting to one transport under one group key. The references outlive the call.
struct RecordPoster {
    const vault::Vault& vault;
    const SyncGroupKeys& keys;
    DeviceFiles& files;
    const DeviceIdentity& identity;
    SyncTransport& transport;
};

inline constexpr const char* kTakeDownFailed = "[sync] could not take down an earlier record: ";

// SHA-256 of the record's delete secret; wipes `del_key`.
core::Sha256Digest record_del_hash(core::Key& del_key, std::string_view box, std::string_view device, std::uint64_t seq);

// Seals `payload` as record `seq` of `kind` and posts it to `box`.
void sync_note_seal(const RecordPoster& p, const std::string& box, std::uint64_t seq, std::string_view kind,
                    std::string_view payload);

// Takes each seq down in order; failures are written to standard error and the loop goes on.
void sync_records_take_down(const RecordPoster& p, const std::string& box, const std::vector<std::uint64_t>& seqs);

}  // namespace ovik::sync
