#pragma once
// The sealed sync record every transport carries: an outer frame ("RSR1": group, device, seq,
// prev, kind) around a body ("RSY1": nonce, AES-256-GCM of a layout byte and the payload)
// whose associated data binds every frame field, so a record moved to another group or
// device, renumbered or relabelled does not open.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A large plaintext is compressed in pieces side by side: each piece goes into raw DEFLATE
// blocks that follow the piece before it (whose last 32 KiB are its window), so that the pieces
// joined in order are the one stream a whole compression gives, which the reader inflates alike.
inline constexpr std::size_t kRecordPieceBytes = std::size_t{2} << 20;
// The pieces of the plaintext of a record of `kind`, in order; empty when it is compressed whole
// or not at all (under two pieces long, a note, too long for deflate).
std::vector<Span> record_pieces(std::string_view kind, Span plaintext);
// One piece compressed: `window` is the plaintext just before it (up to 32 KiB), `last`
// whether the piece ends the plaintext. None when the compressor fails.
std::optional<core::Bytes> record_deflate_piece(Span window, Span piece, bool last);
// sync_record_seal with the plaintext's compression given (the pieces joined; none when one
// failed), used only where it is shorter, as there.
SyncRecord sync_record_seal_packed(const SyncGroupKeys& keys, std::string_view device, std::uint64_t seq,
                                   std::uint64_t prev, std::string_view kind, Span plaintext,
                                   std::optional<core::Bytes> packed);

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
