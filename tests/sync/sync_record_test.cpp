// The sealed record: each frame field bound to the ciphertext, the checks in their order with
// their texts, when compression is used, and the 256 MiB bound of a layout-1 payload.
#include <gtest/gtest.h>

#include <zlib.h>

#include "core/aead.hpp"
#include "core/random.hpp"
#include "support/error_of.hpp"
#include "sync/records/sync_record.hpp"

using namespace ovik;
using ovik::test::error_of;

namespace {

// The length of 32 enters the frame offsets below, for example the cut at 6 + 64 + 32 + 15 in the
// header test.
const std::string kSender(32, 'd');

// The seal key and the group vary independently: keys_of(2, other) keeps the seal key of
// keys_of(2) and changes just the group, which lets a test tell the group comparison from the
// cipher's check.
sync::SyncGroupKeys keys_of(std::uint8_t fill, std::string group = std::string(64, 'a')) {
    sync::SyncGroupKeys keys;
    keys.group = std::move(group);
    keys.seal.fill(fill);
    return keys;
}

core::Bytes bytes_of(const std::string& text) { return core::Bytes(text.begin(), text.end()); }

// The defaults ask for as little as possible: no device is required, and a last seq of 0 lets
// through each seq from 1 up. A test then tightens just the argument it is about.
std::string open_error(const sync::SyncGroupKeys& keys, const sync::SyncRecord& record, const std::string& kind = "hello",
                       std::optional<std::string> device = std::nullopt, std::uint64_t last = 0) {
    return error_of([&] { sync::sync_record_open(keys, record, kind, device, last); });
}

// Raw DEFLATE of `n` zero bytes, made in pieces so the input is never held whole.
core::Bytes deflate_zeros(std::size_t n) {
    z_stream z{};
    // The negative window bits make zlib write raw DEFLATE with no header or checksum, which is
    // the form record_inflate takes.
    EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<std::uint8_t> zeros(1 << 20, 0);
    core::Bytes out;
    std::uint8_t buffer[1 << 16];
    std::size_t left = n;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        const std::size_t take = std::min(left, zeros.size());
        z.next_in = zeros.data();
        z.avail_in = static_cast<uInt>(take);
        // Taken off before deflate runs, so the piece that brings left to 0 is itself passed with
        // Z_FINISH. With n = 0 the first pass finishes the stream at once.
        left -= take;
        // A full output buffer means deflate may hold more output, so it is called again with a
        // fresh buffer. A partly filled one means the input was used up, and next_in can be set
        // back to the zeros.
        do {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            rc = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

}  // namespace

TEST(SyncRecord, SealsFramesReadsAndOpensBack) {
    const auto keys = keys_of(1);
    const auto plain = bytes_of("{\"nonce\":\"00\"}");
    // Seq 5 is opened further down with a last seen seq of 4, the highest value that still lets it
    // through.
    const auto record = sync::sync_record_seal(keys, kSender, 5, 4, "hello", plain);
    const auto read = sync::record_header_read(sync::record_frame(record, true));
    EXPECT_EQ(read.group, keys.group);
    EXPECT_EQ(read.device, kSender);
    EXPECT_EQ(read.seq, 5u);
    EXPECT_EQ(read.prev, 4u);
    EXPECT_EQ(read.kind, "hello");
    EXPECT_EQ(sync::sync_record_open(keys, read, "hello", kSender, 4), plain);

    // Without its group the frame reads back with none, and opens once the reader supplies it.
    auto bare = sync::record_header_read(sync::record_frame(record, false));
    EXPECT_EQ(bare.group, "");
    // The empty group is compared with the keys' group like any other, so a frame sent without it
    // can't be opened by accident.
    EXPECT_EQ(open_error(keys, bare), "a record for another sync group");
    bare.group = keys.group;
    EXPECT_EQ(sync::sync_record_open(keys, bare, "hello", std::nullopt, 0), plain);
}

TEST(SyncRecord, EveryFrameFieldFlippedGivesItsText) {
    const auto keys = keys_of(2);
    const auto record = sync::sync_record_seal(keys, kSender, 9, 3, "hello", bytes_of("payload"));
    const auto frame = sync::record_frame(record, true);
    const std::size_t g = keys.group.size();
    const std::size_t d = kSender.size();
    // The 23 fixed bytes are 4 of magic, three length bytes (group, device, kind) and 8 each for
    // seq and prev; the last 5 are the text "hello". With a group of 64 and a device of 32 the
    // body starts at 124.
    const std::size_t body = 23 + g + d + 5;
    const std::string check = "a sync record failed its check (wrong key, altered, or moved)";
    struct Case {
        const char* field;
        std::size_t at;
        std::string text;
    };
    // The offsets for seq and prev hit the last of their 8 bytes, so 9 becomes 8 and 3 becomes 2.
    // Both are still acceptable numbers, which leaves the cipher's check as the one thing that can
    // refuse them.
    const Case cases[] = {
        {"frame magic", 0, "not a sync record"},
        {"group", 5, "a record for another sync group"},
        {"device", 6 + g, check},
        {"seq", 6 + g + d + 7, check},
        {"prev", 14 + g + d + 7, check},
        {"kind", 23 + g + d + 4, "expected a hello record, got hellp"},
        {"body magic", body, "not a sync record"},
        {"nonce", body + 4, check},
        {"ciphertext", body + 16, check},
        {"tag", frame.size() - 1, check},
    };
    for (const Case& c : cases) {
        auto altered = frame;
        // 'o' is 0x6f, and 0x6f ^ 0x1f is 0x70, 'p', hence "hellp" in the expected text. The other
        // flips change one low bit, which keeps the group and device letters valid UTF-8, so the
        // header still reads.
        altered[c.at] ^= (c.field == std::string("kind") ? 0x1f : 0x01);
        const std::string got = error_of([&] {
            const auto read = sync::record_header_read(altered);
            sync::sync_record_open(keys, read, "hello", std::nullopt, 0);
        });
        EXPECT_EQ(got, c.text) << c.field;
    }
    // The group and the device are bound too: matching the keys' group or the expected
    // device to the altered value still fails the check.
    auto regrouped = sync::record_header_read(frame);
    regrouped.group[0] = 'b';
    // The keys take the altered group but keep the seal key, so the group comparison passes and
    // the refusal has to come from the authenticated data.
    EXPECT_EQ(open_error(keys_of(2, regrouped.group), regrouped), check);
    auto moved = sync::record_header_read(frame);
    moved.device[0] = 'e';
    EXPECT_EQ(open_error(keys, moved, "hello", kSender), "a record from another device");
    // Expecting the altered device gets past the device comparison, so here too the cipher's check
    // is what refuses.
    EXPECT_EQ(open_error(keys, moved, "hello", moved.device), check);
    EXPECT_EQ(open_error(keys_of(3), record), check);  // another seal key
}

TEST(SyncRecord, ChecksRunInTheirOrder) {
    const auto keys = keys_of(4);
    auto record = sync::sync_record_seal(keys, kSender, 7, 0, "proof", bytes_of("x"));
    // The last seen seq itself is refused, not just lower ones: seq 7 fails against 7 as well as
    // against 8.
    EXPECT_EQ(open_error(keys, record, "proof", std::nullopt, 7), "an old record, already seen (replay?)");
    EXPECT_EQ(open_error(keys, record, "proof", std::nullopt, 8), "an old record, already seen (replay?)");
    // Kind, device and seq are all wrong at once here, and the text shows which check ran first.
    // The next line puts the kind right and reaches the device check.
    EXPECT_EQ(open_error(keys, record, "hello", "other", 9), "expected a hello record, got proof");  // kind before device
    EXPECT_EQ(open_error(keys, record, "proof", "other", 9), "a record from another device");     // device before seq
    // A body needs at least 32 bytes: 4 of magic, 12 of nonce and 16 of tag. At 31 it is refused
    // by its size, before any decryption could report a failed check.
    record.body.resize(31);
    EXPECT_EQ(open_error(keys, record, "proof"), "not a sync record");
    auto unnamed = sync::sync_record_seal(keys, kSender, 7, 0, "proof", bytes_of("x"));
    // Cleared after sealing, so the refusal is made on opening. It gets the field's own text,
    // although the changed device would fail the cipher's check too.
    unnamed.device.clear();
    EXPECT_EQ(open_error(keys, unnamed, "proof"), "a sync record field is empty or too long");
}

TEST(SyncRecord, SealingRefusesBadNumbersAndFields) {
    const auto keys = keys_of(5);
    const auto seal = [&](std::uint64_t seq, std::uint64_t prev, const std::string& device, const std::string& kind) {
        return error_of([&] { sync::sync_record_seal(keys, device, seq, prev, kind, {}); });
    };
    // Equal numbers are refused, so prev must be strictly lower. That also rules out seq 0, which
    // has nothing below it: the first record is seq 1 with prev 0.
    EXPECT_EQ(seal(3, 3, kSender, "k"), "a record's previous seq must be below its own");
    EXPECT_EQ(seal(0, 0, kSender, "k"), "a record's previous seq must be below its own");
    EXPECT_EQ(seal(1, 0, kSender, "k"), "<no error>");
    EXPECT_EQ(seal(1, 0, "", "k"), "a sync record field is empty or too long");
    // A field's length takes one byte in the frame, so 255 is the longest that fits; 256 would
    // wrap to 0.
    EXPECT_EQ(seal(1, 0, kSender, std::string(256, 'k')), "a sync record field is empty or too long");
    EXPECT_EQ(seal(1, 0, kSender, std::string(255, 'k')), "<no error>");
}

TEST(SyncRecord, CompressesOnlyWhereItPays) {
    const auto keys = keys_of(6);
    // The input is one repeated letter, which shrinks well, so a body of exactly n + 33 bytes
    // shows that compression was not used.
    const auto body_size = [&](std::size_t n, const std::string& kind) {
        return sync::sync_record_seal(keys, kSender, 1, 0, kind, core::Bytes(n, 'a')).body.size();
    };
    // The 33 bytes are 4 + 12 + 1 + 16, the cost of a record that isn't compressed.
    EXPECT_EQ(body_size(0, "x"), 33u);  // magic, nonce, layout byte, tag
    EXPECT_EQ(body_size(64, "x"), 64u + 33);  // never tried below 65 bytes
    EXPECT_LT(body_size(65, "x"), 65u + 33);
    EXPECT_EQ(body_size(4096, "note"), 4096u + 33);  // a note is never compressed
    // The kind is compared whole: "notes" begins with "note" but is compressed all the same.
    EXPECT_LT(body_size(4096, "notes"), 4096u + 33);
    core::Bytes noise(4096);
    core::random_bytes(noise);
    const auto record = sync::sync_record_seal(keys, kSender, 1, 0, "x", noise);
    EXPECT_EQ(record.body.size(), noise.size() + 33);  // incompressible: layout 0, one byte more
    // Size 0 goes through the uncompressed layout, 65 and 4096 through the compressed one, so both
    // are opened back.
    for (std::size_t n : {std::size_t{0}, std::size_t{65}, std::size_t{4096}}) {
        const core::Bytes plain(n, 'a');
        EXPECT_EQ(sync::sync_record_open(keys, sync::sync_record_seal(keys, kSender, 1, 0, "x", plain), "x", std::nullopt, 0),
                  plain);
    }
}

// A large plaintext compressed in pieces, joined, is one stream: it opens to the plaintext
// (repeats reach back across each cut into the piece before), and is about as short as one
// compression of the whole; a failed piece leaves the record uncompressed.
TEST(SyncRecord, PiecesCompressedApartJoinIntoOneStream) {
    const auto keys = keys_of(8);
    // Somewhat more than two pieces' worth, which must split into three, the last one short.
    const std::size_t n = 2 * sync::kRecordPieceBytes + 12345;
    core::Bytes plain(n);
    std::uint32_t x = 7;
    for (std::size_t i = 0; i < n; ++i) {
        // The unsigned arithmetic wraps by definition and the seed is fixed, so each run tests the
        // same bytes.
        x = x * 1103515245u + 12345u;
        // Runs of 40 bytes copied from 1000 bytes back, which crosses each cut.
        plain[i] = i >= 1000 && (i / 40) % 2 ? plain[i - 1000] : static_cast<std::uint8_t>('a' + (x >> 16) % 26);
    }
    EXPECT_TRUE(sync::record_pieces("note", plain).empty());
    // One byte short of two full pieces is not split, even for a kind that may be compressed. An
    // empty result means there are no pieces to compress apart.
    EXPECT_TRUE(sync::record_pieces("x", core::Bytes(2 * sync::kRecordPieceBytes - 1, 'a')).empty());
    const auto pieces = sync::record_pieces("x", plain);
    ASSERT_EQ(pieces.size(), 3u);
    core::Bytes packed;
    std::size_t at = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Each piece is a view into plain, directly after the one before. The plaintext must
        // therefore stay alive and keep its size while the pieces are in use.
        EXPECT_EQ(pieces[i].data(), plain.data() + at);
        // The first argument is the text before this piece, empty for the first one, which lets
        // repeats refer back over the cut. Just the last piece is told to end the stream; ending
        // an earlier one would make a reader stop there.
        const auto piece = sync::record_deflate_piece(sync::Span(plain).first(at), pieces[i], i + 1 == pieces.size());
        ASSERT_TRUE(piece);
        packed.insert(packed.end(), piece->begin(), piece->end());
        at += pieces[i].size();
    }
    EXPECT_EQ(at, n);
    EXPECT_EQ(sync::record_inflate(packed), plain);
    const auto whole = sync::sync_record_seal(keys, kSender, 1, 0, "x", plain);
    const auto joined = sync::sync_record_seal_packed(keys, kSender, 1, 0, "x", plain, packed);
    // The 64 bytes allow for what the cuts cost. Pieces compressed without the text before them
    // would lose the repeats across each cut.
    EXPECT_LT(joined.body.size(), whole.body.size() + 64);
    EXPECT_EQ(sync::sync_record_open(keys, joined, "x", std::nullopt, 0), plain);
    // No packed bytes stands for a failed piece. The body is then the plain size plus the usual
    // 33, and nothing is lost.
    const auto failed = sync::sync_record_seal_packed(keys, kSender, 1, 0, "x", plain, std::nullopt);
    EXPECT_EQ(failed.body.size(), n + 33);
    EXPECT_EQ(sync::sync_record_open(keys, failed, "x", std::nullopt, 0), plain);
}

TEST(SyncRecord, UnknownLayoutsAndDamagedPayloadsAreRefused) {
    const auto keys = keys_of(7);
    // Builds the body by hand around a chosen inner text, with the right key and authenticated
    // data. The tag is therefore valid, and opening gets past the cipher to the layout byte, which
    // sealing would not let a test choose.
    const auto sealed_with = [&](const core::Bytes& inner) {
        sync::SyncRecord record{keys.group, kSender, "x", {'R', 'S', 'Y', '1'}, 1, 0};
        core::GcmNonce nonce{};
        record.body.insert(record.body.end(), nonce.begin(), nonce.end());
        core::gcm_seal(keys.seal, nonce, sync::record_aad(keys.group, kSender, 1, 0, "x"), inner, record.body);
        return record;
    };
    // An empty inner text has no layout byte at all and is reported like an unknown one.
    EXPECT_EQ(open_error(keys, sealed_with({}), "x"), "a sync record of an unknown layout");
    EXPECT_EQ(open_error(keys, sealed_with({2, 'a'}), "x"), "a sync record of an unknown layout");
    // Layout 1 announces DEFLATE, but 0xff opens with the reserved block type, so inflating fails
    // at the first byte.
    EXPECT_EQ(open_error(keys, sealed_with({1, 0xff, 0xff}), "x"), "a damaged sync record");
    auto cut = deflate_zeros(1000);
    // Half a stream inflates without a bad byte but stops before its final block. It must be
    // refused, or a shortened text would be returned as if whole.
    cut.resize(cut.size() / 2);
    EXPECT_EQ(error_of([&] { sync::record_inflate(cut); }), "a damaged sync record");

    // A layout-1 record whose payload inflates past 256 MiB.
    core::Bytes inner{1};
    // One byte over the limit. The zeros shrink to a small stream, so the size of the record says
    // nothing about how far it inflates.
    const auto big = deflate_zeros(sync::kRecordInflateLimit + 1);
    inner.insert(inner.end(), big.begin(), big.end());
    EXPECT_EQ(open_error(keys, sealed_with(inner), "x"), "a sync record is too large");
}

TEST(SyncRecord, InflatesExactly256MiB) {
    // The limit itself is allowed; together with the case one byte over, this fixes the bound from
    // both sides.
    const auto exact = deflate_zeros(sync::kRecordInflateLimit);
    EXPECT_EQ(sync::record_inflate(exact).size(), sync::kRecordInflateLimit);
}

TEST(SyncRecord, HeaderReadRefusesCutAndInvalidFrames) {
    const auto keys = keys_of(8);
    const auto frame = sync::record_frame(sync::sync_record_seal(keys, kSender, 1, 0, "k", {}), true);
    // The cuts leave nothing, part of the magic, a group length with no group after it, and a
    // frame one byte short of the end of prev: 6 + 64 + 32 + 15 is 117, where prev ends at 118.
    for (std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{5}, std::size_t{6 + 64 + 32 + 15}}) {
        const core::Bytes cut(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(error_of([&] { sync::record_header_read(cut); }), "not a sync record") << n;
    }
    auto invalid = frame;
    // Offset 5 is the first byte of the group, after 4 of magic and its length byte. 0xff can't
    // occur in UTF-8.
    invalid[5] = 0xff;  // not UTF-8
    EXPECT_EQ(error_of([&] { sync::record_header_read(invalid); }), "not a sync record");
    // Empty text fields read; opening refuses them.
    const core::Bytes empty_fields = {'R', 'S', 'R', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // These 23 bytes are the shortest frame that reads: magic, three zero lengths and two numbers.
    // The 1 is the last byte of seq, so numbers are stored high byte first.
    const auto read = sync::record_header_read(empty_fields);
    EXPECT_EQ(read.device, "");
    EXPECT_EQ(read.seq, 1u);
    EXPECT_TRUE(read.body.empty());
}
