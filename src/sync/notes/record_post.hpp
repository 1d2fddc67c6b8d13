#pragma once
// Putting this device's sealed records into a transport's boxes and taking them down again:
// one record (a note, an address, a picture), the part records of a generation of changes,
// and lists of earlier records. Where the transport has a delete key, every record carries
// the hash of its delete secret and only that secret takes it down.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/sha256.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/keys/sync_keys.hpp"
#include "sync/notes/note_records.hpp"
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

// Room kept in a record for its frame around the payload.
inline constexpr std::size_t kRecordFrameRoom = 1024;
// The budget of a part where the transport sets no limit.
inline constexpr std::size_t kUnlimitedPartBudget = (std::size_t{8} << 20) - kRecordFrameRoom;
inline constexpr const char* kChangeTooLarge = "A change is too large to post.";
inline constexpr const char* kTakeDownFailed = "[sync] could not take down an earlier record: ";

// SHA-256 of the record's delete secret; wipes `del_key`.
core::Sha256Digest record_del_hash(core::Key& del_key, std::string_view box, std::string_view device, std::uint64_t seq);

// Seals `payload` as record `seq` of `kind` and posts it to `box`.
void sync_note_seal(const RecordPoster& p, const std::string& box, std::uint64_t seq, std::string_view kind,
                    std::string_view payload);

// How a generation's items are cut into parts: each inner list is one part.
std::vector<std::vector<Item>> parts_pack(std::vector<Item> items, std::optional<std::size_t> record_limit);

// Packs `items` (never empty) into part records of kind "changes" and posts them to the content
// box. `before_post` gets every seq the parts will have before the first is posted, so a run
// ended between posting and bookkeeping can find them again. `item_texts`, when given, are the
// items' texts already made (item_text), so they are not made again. A failure takes down what
// was posted and is thrown.
Gen sync_parts_post(const RecordPoster& p, const std::string& box, std::uint64_t from, std::uint64_t upto,
                    std::vector<Item> items, std::int64_t at,
                    const std::function<void(const std::vector<std::uint64_t>&)>& before_post = {},
                    std::vector<std::string> item_texts = {});

// Takes each seq down in order; failures are written to standard error and the loop goes on.
void sync_records_take_down(const RecordPoster& p, const std::string& box, const std::vector<std::uint64_t>& seqs);

}  // namespace ovik::sync
