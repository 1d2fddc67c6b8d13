/*
 * Seals plaintext into records, opens them again, and turns records into frames of bytes and back.
 * Sealing optionally deflates the plaintext, puts a byte before it telling which form follows, and
 * encrypts both with the record's fields as associated data. Opening checks the fields, decrypts,
 * then inflates if that byte says so. A large plaintext can be cut into pieces, deflated piece by
 * piece and sealed from the joined result, which opens like any other record. The frame functions
 * carry the sealed body as it is and need no keys.
 */
#include "sync/records/sync_record.hpp"

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "core/aead.hpp"
#include "core/error.hpp"
#include "core/random.hpp"
#include "core/utf8.hpp"

namespace ovik::sync {

namespace {

constexpr std::uint8_t kFrameMagic[4] = {'R', 'S', 'R', '1'};
constexpr std::uint8_t kBodyMagic[4] = {'R', 'S', 'Y', '1'};
constexpr std::string_view kAadLabel = "qel-sync/v1/ad";
// The shortest body is the mark, the nonce and the tag around nothing; it passes the length test,
// and open_with then refuses it for lacking the layout byte.
constexpr std::size_t kBodyMin = 4 + core::kGcmNonceSize + core::kGcmTagSize;
// Plaintexts shorter than this are never worth compressing.
constexpr std::size_t kCompressFrom = 65;
constexpr std::size_t kInflateBuffer = 32 * 1024;
// Deflate refers back at most 32 KiB, so more preceding text than this would not help a piece.
constexpr std::size_t kDeflateWindow = 32 * 1024;

constexpr const char* kRecordFieldBad = "a sync record field is empty or too long";
constexpr const char* kNotSyncRecord = "not a sync record";

// Appends by resize and copy: g++ 12 misreads vector::insert of text into bytes as an overflow.
void record_put_raw(core::Bytes& out, const void* data, std::size_t n) {
    const std::size_t at = out.size();
    out.resize(at + n);
    if (n != 0) std::memcpy(out.data() + at, data, n);
}

// Highest byte first, as FrameReader::u64 reads it: 258 becomes six zero bytes, then 1 and 2.
void record_put_u64(core::Bytes& out, std::uint64_t n) {
    std::uint8_t be[8];
    for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    record_put_raw(out, be, sizeof be);
}

// The length goes in one byte, hence the bound of 255. Empty text is refused, which leaves a zero
// length free to mean "no group" in a frame.
void record_put_text(core::Bytes& out, std::string_view text) {
    if (text.empty() || text.size() > 255) throw Error(kRecordFieldBad);
    out.push_back(static_cast<std::uint8_t>(text.size()));
    record_put_raw(out, text.data(), text.size());
}

// deflate takes 32-bit lengths; a larger plaintext goes uncompressed.
bool record_compresses(std::string_view kind, Span plaintext) {
    return plaintext.size() >= kCompressFrom && kind != "note" && plaintext.size() < (std::size_t{1} << 31);
}

// The body is laid out as mark, nonce, then the sealed layout byte and data with their tag. As
// prev must be below seq, a record with seq 0 cannot be sealed.
template <class Keys>
SyncRecord seal_packed(const Keys& keys, std::string_view device, std::uint64_t seq, std::uint64_t prev,
                       std::string_view kind, Span plaintext, std::optional<core::Bytes> packed) {
    if (prev >= seq) throw Error("a record's previous seq must be below its own");
    const core::Bytes aad = record_aad(keys.group, device, seq, prev, kind);
    // Compression that saves nothing is dropped: 100 bytes that deflate to 100 or more are sealed
    // as they are, with layout byte 0.
    if (packed && packed->size() >= plaintext.size()) packed.reset();
    core::Bytes inner;
    // Reserved in full so the buffer does not move while it fills; a move would leave a copy that
    // the wipe below cannot reach.
    inner.reserve(1 + (packed ? packed->size() : plaintext.size()));
    inner.push_back(packed ? 1 : 0);
    if (packed)
        inner.insert(inner.end(), packed->begin(), packed->end());
    else
        inner.insert(inner.end(), plaintext.begin(), plaintext.end());

    core::GcmNonce nonce{};
    // GCM needs a fresh nonce for each message under one key; a repeated one would give away
    // plaintext and let tags be forged.
    core::random_bytes(nonce);
    SyncRecord record{keys.group, std::string(device), std::string(kind), {}, seq, prev};
    record.body.reserve(4 + nonce.size() + inner.size() + core::kGcmTagSize);
    record.body.insert(record.body.end(), kBodyMagic, kBodyMagic + 4);
    record.body.insert(record.body.end(), nonce.begin(), nonce.end());
    core::gcm_seal(keys.seal, nonce, aad, inner, record.body);
    core::wipe(inner);
    return record;
}

template <class Keys>
SyncRecord seal_with(const Keys& keys, std::string_view device, std::uint64_t seq, std::uint64_t prev,
                     std::string_view kind, Span plaintext) {
    // If deflating fails, `packed` stays empty and the record is sealed uncompressed rather than
    // refused.
    std::optional<core::Bytes> packed;
    if (record_compresses(kind, plaintext)) packed = record_deflate_piece({}, plaintext, true);  // the whole, as one piece
    return seal_packed(keys, device, seq, prev, kind, plaintext, std::move(packed));
}

// The cheap field checks come first and name the mismatch. They read values not yet authenticated,
// which the decryption below then confirms through the associated data.
template <class Keys>
core::Bytes open_with(const Keys& keys, const SyncRecord& record, std::string_view expected_kind,
                      const std::optional<std::string>& expected_device, std::uint64_t last_seen) {
    if (record.group != keys.group) throw Error("a record for another sync group");
    if (record.kind != expected_kind)
        throw Error("expected a " + std::string(expected_kind) + " record, got " + record.kind);
    if (expected_device && record.device != *expected_device) throw Error("a record from another device");
    // Passing 0 as last_seen turns this check off for all but seq 0.
    if (record.seq <= last_seen) throw Error("an old record, already seen (replay?)");
    if (record.body.size() < kBodyMin || std::memcmp(record.body.data(), kBodyMagic, 4) != 0) throw Error(kNotSyncRecord);
    // Rebuilt from the record's own fields, so a change to any of them since sealing, prev
    // included, makes gcm_open fail.
    const core::Bytes aad = record_aad(record.group, record.device, record.seq, record.prev, record.kind);
    core::GcmNonce nonce{};
    std::memcpy(nonce.data(), record.body.data() + 4, nonce.size());
    auto plain = core::gcm_open(keys.seal, nonce, aad, Span(record.body).subspan(4 + nonce.size()));
    if (!plain) throw Error("a sync record failed its check (wrong key, altered, or moved)");
    if (plain->empty() || (*plain)[0] > 1) {
        core::wipe(*plain);
        throw Error("a sync record of an unknown layout");
    }
    if ((*plain)[0] == 1) {
        core::Bytes out = record_inflate(Span(*plain).subspan(1));
        core::wipe(*plain);
        return out;
    }
    plain->erase(plain->begin());
    return std::move(*plain);
}

class FrameReader {
public:
    explicit FrameReader(Span bytes) : bytes_(bytes) {}
    Span take(std::size_t n) {
        // at_ never passes the end, so the subtraction cannot wrap. Of 10 bytes with 7 read,
        // take(3) succeeds and take(4) throws.
        if (bytes_.size() - at_ < n) throw Error(kNotSyncRecord);
        const Span out = bytes_.subspan(at_, n);
        at_ += n;
        return out;
    }
    std::string text() {
        // A zero length gives empty text here, which is how a frame without its group reads.
        const std::size_t n = take(1)[0];
        const Span raw = take(n);
        std::string out(raw.begin(), raw.end());
        if (!core::valid_utf8(out)) throw Error(kNotSyncRecord);
        return out;
    }
    std::uint64_t u64() {
        std::uint64_t n = 0;
        for (const std::uint8_t b : take(8)) n = (n << 8) | b;
        return n;
    }
    Span rest() { return take(bytes_.size() - at_); }
    std::size_t at() const { return at_; }

private:
    Span bytes_;
    std::size_t at_ = 0;
};

}  // namespace

SyncRecord sync_record_seal(const SyncGroupKeys& keys, std::string_view device, std::uint64_t seq, std::uint64_t prev,
                            std::string_view kind, Span plaintext) {
    return seal_with(keys, device, seq, prev, kind, plaintext);
}
SyncRecord sync_record_seal(const JoinKeys& keys, std::string_view device, std::uint64_t seq, std::uint64_t prev,
                            std::string_view kind, Span plaintext) {
    return seal_with(keys, device, seq, prev, kind, plaintext);
}

// An empty result means the plaintext is to be sealed whole. With pieces of P bytes, 2P - 1 bytes
// give none, and 2P + 1 give P, P and 1. The spans point into `plaintext`, which must outlive
// them.
std::vector<Span> record_pieces(std::string_view kind, Span plaintext) {
    std::vector<Span> pieces;
    if (!record_compresses(kind, plaintext) || plaintext.size() < 2 * kRecordPieceBytes) return pieces;
    for (std::size_t at = 0; at < plaintext.size(); at += kRecordPieceBytes)
        pieces.push_back(plaintext.subspan(at, std::min(kRecordPieceBytes, plaintext.size() - at)));
    return pieces;
}

// `window` is the plaintext just before the piece, so the piece can refer back to it without
// waiting for the previous piece's output. Joined in order, with `last` set on the final one only,
// the outputs form a single stream.
std::optional<core::Bytes> record_deflate_piece(Span window, Span piece, bool last) {
    z_stream z{};
    // Negative window bits mean raw deflate with no header or checksum; record_inflate must use
    // the same setting. GCM's tag already guards the content.
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    window = window.last(std::min(window.size(), kDeflateWindow));
    if (!window.empty() && deflateSetDictionary(&z, window.data(), static_cast<uInt>(window.size())) != Z_OK) {
        deflateEnd(&z);
        return std::nullopt;
    }
    // A piece that does not end the stream ends at a byte boundary with an empty stored block
    // (a sync flush, a few bytes past the bound), so the next piece's blocks follow it as they are.
    core::Bytes out(deflateBound(&z, static_cast<uLong>(piece.size())) + 64);
    z.next_in = const_cast<Bytef*>(piece.data());
    z.avail_in = static_cast<uInt>(piece.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    // After a sync flush, a full output buffer could mean more is pending, so room must be left
    // over for the piece to count as whole.
    const bool done = last ? rc == Z_STREAM_END : rc == Z_OK && z.avail_in == 0 && z.avail_out != 0;
    const std::size_t written = z.total_out;
    deflateEnd(&z);
    if (!done) return std::nullopt;
    out.resize(written);
    return out;
}

// `packed` must be the raw deflate of exactly this `plaintext`: only their sizes are compared, and
// the packed bytes are what the receiver gets. None seals the plaintext as it is.
SyncRecord sync_record_seal_packed(const SyncGroupKeys& keys, std::string_view device, std::uint64_t seq,
                                   std::uint64_t prev, std::string_view kind, Span plaintext,
                                   std::optional<core::Bytes> packed) {
    return seal_packed(keys, device, seq, prev, kind, plaintext, std::move(packed));
}

core::Bytes sync_record_open(const SyncGroupKeys& keys, const SyncRecord& record, std::string_view expected_kind,
                             const std::optional<std::string>& expected_device, std::uint64_t last_seen) {
    return open_with(keys, record, expected_kind, expected_device, last_seen);
}
core::Bytes sync_record_open(const JoinKeys& keys, const SyncRecord& record, std::string_view expected_kind,
                             const std::optional<std::string>& expected_device, std::uint64_t last_seen) {
    return open_with(keys, record, expected_kind, expected_device, last_seen);
}

// Each text carries its length, so group "ab" with device "c" differs from "a" with "bc". Both
// sealing and opening build it here, so a change to the order or the label makes existing records
// unreadable.
core::Bytes record_aad(std::string_view group, std::string_view device, std::uint64_t seq, std::uint64_t prev,
                       std::string_view kind) {
    core::Bytes out;
    // 33 is the label's 14 bytes, three length bytes and two 8-byte numbers.
    out.reserve(group.size() + device.size() + kind.size() + 33);
    record_put_raw(out, kAadLabel.data(), kAadLabel.size());
    record_put_text(out, group);
    record_put_text(out, device);
    record_put_u64(out, seq);
    record_put_u64(out, prev);
    record_put_text(out, kind);
    return out;
}

// Without the group, the reader gets an empty one and has to fill it in before sync_record_open,
// which compares it and authenticates it.
core::Bytes record_frame(const SyncRecord& record, bool with_group) {
    core::Bytes out;
    out.reserve(record.body.size() + 128);
    out.insert(out.end(), kFrameMagic, kFrameMagic + 4);
    if (with_group)
        record_put_text(out, record.group);
    else
        out.push_back(0);
    record_put_text(out, record.device);
    record_put_u64(out, record.seq);
    record_put_u64(out, record.prev);
    record_put_text(out, record.kind);
    out.insert(out.end(), record.body.begin(), record.body.end());
    return out;
}

namespace {

// Every field of a frame but the body.
SyncRecord record_header_take(FrameReader& in) {
    if (std::memcmp(in.take(4).data(), kFrameMagic, 4) != 0) throw Error(kNotSyncRecord);
    SyncRecord record;
    record.group = in.text();
    record.device = in.text();
    record.seq = in.u64();
    record.prev = in.u64();
    record.kind = in.text();
    return record;
}

}  // namespace

// Only the header's form is checked; the body is whatever follows, even nothing, and stays
// unverified until the record is opened.
SyncRecord record_header_read(Span bytes) {
    FrameReader in(bytes);
    SyncRecord record = record_header_take(in);
    const Span body = in.rest();
    record.body.assign(body.begin(), body.end());
    return record;
}

// The offset at which the body starts, or none if the bytes are too few or no frame. With no
// group, a 32-byte device and kind "pic" it is 4 + 1 + 33 + 16 + 4 = 58.
std::optional<std::size_t> record_header_size(Span bytes) {
    FrameReader in(bytes);
    try {
        record_header_take(in);
    } catch (const Error&) {
        return std::nullopt;
    }
    return in.at();
}

core::Bytes record_inflate(Span payload) {
    // zlib counts its input in 32 bits; a longer payload would be cut by the cast below.
    if (payload.size() > UINT32_MAX) throw Error("a damaged sync record");
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw Error("a damaged sync record");
    z.next_in = const_cast<Bytef*>(payload.data());
    z.avail_in = static_cast<uInt>(payload.size());
    core::Bytes out;
    std::uint8_t buffer[kInflateBuffer];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        const std::size_t got = sizeof buffer - z.avail_out;
        // Tested before the bytes are added, so a small payload that expands enormously is stopped
        // at the limit instead of filling memory.
        if (out.size() + got > kRecordInflateLimit) {
            inflateEnd(&z);
            core::wipe(out);
            throw Error("a sync record is too large");
        }
        out.insert(out.end(), buffer, buffer + got);
        // No progress with input left means the stream is cut short.
        if (rc == Z_OK && got == 0 && z.avail_in == 0) {
            rc = Z_DATA_ERROR;
            break;
        }
    }
    inflateEnd(&z);
    // Only a stream that reached its end mark counts; what a cut or damaged one yielded so far is
    // wiped, not returned.
    if (rc != Z_STREAM_END) {
        core::wipe(out);
        throw Error("a damaged sync record");
    }
    return out;
}

}  // namespace ovik::sync
