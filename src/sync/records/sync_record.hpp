#pragma once
// The sealed sync record every transport carries: an outer frame ("RSR1": group, device, seq,
// prev, kind) around a body ("RSY1": nonce, AES-256-GCM of a layout byte and the payload)
// whose associated data binds every frame field, so a record moved to another group or
// device, renumbered or relabelled does not open.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "sync/keys/sync_keys.hpp"

namespace ovik::sync {

struct SyncRecord {
    std::string group;
    std::string device;
    std::string kind;
    core::Bytes body;
    std::uint64_t seq = 0;
    std::uint64_t prev = 0;
};

// The largest payload a layout-1 record inflates to.
inline constexpr std::size_t kRecordInflateLimit = std::size_t{256} << 20;

// Seals under the keys' seal key and names the keys' group. Fails with "a record's previous
// seq must be below its own", "a sync record field is empty or too long" or "encryption failed".
SyncRecord sync_record_seal(const SyncGroupKeys& keys, std::string_view device, std::uint64_t seq, std::uint64_t prev,
                            std::string_view kind, Span plaintext);
SyncRecord sync_record_seal(const JoinKeys& keys, std::string_view device, std::uint64_t seq, std::uint64_t prev,
                            std::string_view kind, Span plaintext);

// The plaintext, after the checks in their fixed order, each failing with its own text.
core::Bytes sync_record_open(const SyncGroupKeys& keys, const SyncRecord& record, std::string_view expected_kind,
                             const std::optional<std::string>& expected_device, std::uint64_t last_seen);
core::Bytes sync_record_open(const JoinKeys& keys, const SyncRecord& record, std::string_view expected_kind,
                             const std::optional<std::string>& expected_device, std::uint64_t last_seen);

// The frame bytes, with or without the group. "a sync record field is empty or too long".
core::Bytes record_frame(const SyncRecord& record, bool with_group);
// The record a frame holds (empty group when written without one). "not a sync record".
SyncRecord record_header_read(Span bytes);
// The longest header a frame can start with: the magic, three texts of up to 255 bytes with
// their lengths, and the two seqs.
inline constexpr std::size_t kRecordHeaderMax = 4 + 3 * 256 + 16;
// Where the body starts in a frame that begins with `bytes`: nothing when they do not hold a
// whole header that record_header_read takes.
std::optional<std::size_t> record_header_size(Span bytes);

// The associated data: "qel-sync/v1/ad" and the length-prefixed fields.
core::Bytes record_aad(std::string_view group, std::string_view device, std::uint64_t seq, std::uint64_t prev,
                       std::string_view kind);

// Raw DEFLATE decompression bounded at 256 MiB: "a sync record is too large", "a damaged sync record".
core::Bytes record_inflate(Span payload);

}  // namespace ovik::sync
