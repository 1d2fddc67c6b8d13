/*
 * Checks the sealed-blob format, the file versions of sealing and opening, the slot that holds the
 * vault key, the wrapping of one key under another, and password key derivation. Two helpers call
 * OpenSSL directly to write and open blobs, so the code under test is compared with an independent
 * reading of the layout and not just with itself. The layout assumed throughout is a 6-byte
 * header, a 12-byte nonce, ciphertext as long as the plaintext, then a 16-byte tag, 34 bytes of
 * overhead in all. Failures are compared by exact message, because two texts separate input that
 * is not a blob from a blob that does not decrypt.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "core/error.hpp"
#include "core/hex.hpp"
#include "core/random.hpp"
#include "core/atomic_write.hpp"
#include "core/file_read.hpp"
#include "core/sealed_file.hpp"
#include "vault/crypto.hpp"
#include "vault/vault.hpp"
#include "support/error_of.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;
using namespace ovik::core;
using namespace ovik::vault;

namespace {

constexpr const char* kNotBlob = "not an OVIK blob";
constexpr const char* kOpenFailed = "decryption failed (wrong key or corrupt data)";

// Bytes count up from first, so key_of(0) is 00, 01, up to 1f. Different arguments give different
// keys, and a byte out of place shows in a comparison.
Key key_of(std::uint8_t first) {
    Key k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
    return k;
}

core::Bytes pattern(std::size_t n) {
    core::Bytes b(n);
    // The product alone would repeat every 256 bytes; adding i >> 8 shifts each block. Byte 0 is 0
    // but byte 256 is 1, so neighbouring blocks that were swapped or written twice do not compare
    // equal.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8));
    return b;
}

// Copies into the vector type, so that buffers and spans of other types can be compared with the
// expected plaintext.
core::Bytes bytes_of(std::span<const std::uint8_t> b) { return core::Bytes(b.begin(), b.end()); }

core::Bytes unhex(std::string_view text) { return core::hex_decode(text).value(); }

bool all_zero(const Key& k) {
    return std::all_of(k.begin(), k.end(), [](std::uint8_t b) { return b == 0; });
}

// Only ovik::Error counts: any other exception fails the test.
std::string error_of(const std::function<void()>& f) { return test::error_of<Error>(f); }

// A blob written independently of seal_blob: one EVP call over the whole plaintext.
core::Bytes seal_by_hand(const Key& key, const std::uint8_t (&nonce)[12], const core::Bytes& plain) {
    // 18 is the header plus the nonce and 16 is the tag: 32 bytes of plaintext make a blob of 66.
    core::Bytes blob(18 + plain.size() + 16);
    // Five letters and a version byte of 1. The count of 6 leaves out the literal's terminating
    // null.
    std::memcpy(blob.data(), "OVIK1\x01", 6);
    std::memcpy(blob.data() + 6, nonce, 12);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // No IV length is set because 12 bytes is the GCM default in OpenSSL.
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, blob.data() + 18, &len, plain.data(), static_cast<int>(plain.size())), 1);
    // GCM is a stream mode, so this step writes no further ciphertext; it completes the tag, which
    // cannot be fetched before it.
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, blob.data() + 18 + len, &len), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, blob.data() + 18 + plain.size()), 1);
    EVP_CIPHER_CTX_free(ctx);
    return blob;
}

// Opens a blob independently of open_blob; nothing when the tag does not verify.
std::optional<core::Bytes> open_by_hand(const Key& key, const core::Bytes& blob) {
    // Needs a blob of at least 34 bytes, since the subtraction is unsigned and would wrap. The
    // tests assert the blob's size before they call this.
    const std::size_t n = blob.size() - 34;
    core::Bytes plain(n);
    // A mutable copy, because the control call below takes a non-const pointer and the blob is
    // const.
    core::Bytes tag(blob.end() - 16, blob.end());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), blob.data() + 6);
    EVP_DecryptUpdate(ctx, plain.data(), &len, blob.data() + 18, static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    // The tag is verified here, so it has to be set first. Until this returns 1 the bytes already
    // in plain are unauthenticated, which is why a failure returns nothing instead of them.
    const bool ok = EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return plain;
}

}  // namespace

TEST(SealedBlob, RoundTripsAndHasTheLayout) {
    const Key key = key_of(7);
    // Large inputs go through in pieces: sizes on and beside power-of-two boundaries catch a
    // piece boundary handled wrong; the largest also takes the large-buffer path.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{1000},
                          std::size_t{16 * 1024 - 1}, std::size_t{16 * 1024}, std::size_t{16 * 1024 + 1},
                          std::size_t{64 * 1024 - 1}, std::size_t{256 * 1024 + 1}, std::size_t{5 * 1024 * 1024 + 3},
                          std::size_t{8 * 1024 * 1024}, std::size_t{64 * 1024 * 1024}}) {
        // Names the size in any failure message, as the same checks run for all the sizes.
        SCOPED_TRACE(n);
        const core::Bytes plain = pattern(n);
        const core::Bytes blob = core::seal_blob(key, plain);
        // An assertion that stops the test, not an expectation: the lines below slice the header
        // off and subtract 34 from the size.
        ASSERT_EQ(blob.size(), n + 34);
        EXPECT_EQ(std::string(blob.begin(), blob.begin() + 6), std::string("OVIK1\x01", 6));
        EXPECT_TRUE(core::looks_sealed(blob));
        EXPECT_EQ(core::open_blob(key, blob), plain);
        // An independent decryption of the same bytes agrees: nonce at 6, tag last, no AAD.
        EXPECT_EQ(open_by_hand(key, blob), plain);
        // The pieces a sink sees while opening are the plaintext, in order.
        core::Bytes seen;
        // The sink gets views of the plaintext, so it appends copies; the returned buffer must
        // hold the same bytes as what the sink collected.
        EXPECT_EQ(bytes_of(core::open_blob(key, blob, [&](std::span<const std::uint8_t> p) { seen.insert(seen.end(), p.begin(), p.end()); })),
                  plain);
        EXPECT_EQ(seen, plain);
        // The large-document road (no sink: whole pieces, output not zero-filled) agrees both ways.
        const std::span<const std::uint8_t> whole[1] = {plain};
        const core::ByteBuffer unfilled = core::seal_blob_parts(key, whole, nullptr);
        ASSERT_EQ(unfilled.size(), n + 34);
        EXPECT_EQ(open_by_hand(key, bytes_of(unfilled)), plain);
        EXPECT_EQ(bytes_of(core::open_blob(key, blob, nullptr)), plain);
    }
}

TEST(SealedBlob, PartsSealAsTheirConcatenation) {
    const Key key = key_of(3);
    // 49159 bytes: three whole 16 KiB pieces and 7 bytes over, so both full pieces and a short
    // last one occur.
    const core::Bytes plain = pattern(3 * 16 * 1024 + 7);
    const std::span<const std::uint8_t> all(plain);
    // Cuts on, beside and far from the piece size, empty parts among them.
    const std::vector<std::vector<std::size_t>> cuts = {
        {}, {0}, {1}, {16 * 1024 - 1}, {16 * 1024, 16 * 1024}, {5, 6, 7, 40000}, {plain.size()}};
    for (const auto& at : cuts) {
        std::vector<std::span<const std::uint8_t>> parts;
        std::size_t from = 0;
        // Cuts are ascending offsets into the plaintext, not lengths. {5, 6, 7, 40000} gives parts
        // of 5, 1, 1, 39993 and, from the line below, 9159 bytes. A repeated offset gives an empty
        // part, as does a cut at 0 or at the very end.
        for (std::size_t cut : at) parts.push_back(all.subspan(from, cut - from)), from = cut;
        parts.push_back(all.subspan(from));
        core::Bytes seen;
        const core::Bytes blob = bytes_of(
            core::seal_blob_parts(key, parts, [&](std::span<const std::uint8_t> p) { seen.insert(seen.end(), p.begin(), p.end()); }));
        ASSERT_EQ(blob.size(), plain.size() + 34);
        EXPECT_EQ(open_by_hand(key, blob), plain);
        // The sink sees the plaintext going in, not the ciphertext, whatever the cuts were.
        EXPECT_EQ(seen, plain);
    }
    // No parts at all is valid input: it seals as an empty plaintext and opens to one.
    EXPECT_EQ(core::open_blob(key, core::seal_blob_parts(key, {}, nullptr)), core::Bytes());
}

// The file roads: a file sealed a piece at a time opens by hand and by the buffer road, and a
// file opened a piece at a time gives the plaintext; the sinks see it all, in order.
TEST(SealedFile, SealsAndOpensAsTheBufferRoads) {
    const Key key = key_of(9);
    test::TempFolder dir;
    const std::string path = dir / "blob";
    // Sizes on and beside the cipher's piece and the file piece (256 KiB), and one of megabytes.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{16 * 1024 + 1}, std::size_t{256 * 1024 - 18},
                          std::size_t{256 * 1024}, std::size_t{256 * 1024 + 17}, std::size_t{5 * 1024 * 1024 + 3}}) {
        for (const bool with_sink : {false, true}) {
            SCOPED_TRACE(testing::Message() << n << (with_sink ? " with a sink" : ""));
            // With n = 256 KiB - 18 the header and nonce bring the ciphertext's end to exactly 256
            // KiB in the file, so the tag starts on that boundary.
            const core::Bytes plain = pattern(n);
            const std::span<const std::uint8_t> all(plain);
            const std::size_t cut = n / 3;
            // The middle part is empty on purpose. For n = 1 the cut is 0, so the first part is
            // empty too and the one byte sits in the last.
            const std::span<const std::uint8_t> parts[3] = {all.first(cut), all.subspan(cut, 0), all.subspan(cut)};
            core::Bytes sealed_seen, opened_seen;
            // The sink keeps a reference to the buffer, so the buffer has to outlive the call that
            // uses the sink.
            auto into = [](core::Bytes& seen) {
                return core::PieceSink([&seen](std::span<const std::uint8_t> p) { seen.insert(seen.end(), p.begin(), p.end()); });
            };
            // Each round writes to the same path, so the size check below also shows that nothing
            // of the previous round's file is left over.
            core::write_sealed_file(path, key, parts, with_sink ? into(sealed_seen) : nullptr, 0600);
            const core::Bytes blob = core::read_file(path);
            ASSERT_EQ(blob.size(), n + 34);
            EXPECT_EQ(open_by_hand(key, blob), plain);
            EXPECT_EQ(core::open_blob(key, blob), plain);

            core::ByteBuffer opened;
            // A return of 0 means opened. A file that cannot be found is reported through this
            // return value, while bad content is thrown as an Error.
            ASSERT_EQ(core::open_sealed_file(key, path, with_sink ? into(opened_seen) : nullptr, opened), 0);
            EXPECT_EQ(bytes_of(opened), plain);
            // Without a sink both collecting buffers stay empty, so there is nothing to compare.
            if (with_sink) {
                EXPECT_EQ(sealed_seen, plain);
                EXPECT_EQ(opened_seen, plain);
            }
        }
    }
}

TEST(SealedFile, OpeningRefusesAChangedByteAMissingFileAndAWrongKey) {
    const Key key = key_of(4);
    test::TempFolder dir;
    // 300 KiB reaches past the first 256 KiB file piece, so the change at offset 280 KiB falls in
    // the second one.
    const core::Bytes blob = core::seal_blob(key, pattern(300 * 1024));
    // The header, the nonce, the first and a later file piece, the tag.
    for (std::size_t at : {std::size_t{2}, std::size_t{9}, std::size_t{20}, std::size_t{280 * 1024}, blob.size() - 1}) {
        SCOPED_TRACE(at);
        core::Bytes bad = blob;
        bad[at] ^= 0x01;
        core::write_atomic(dir / "blob", bad, 0600);
        core::ByteBuffer out;
        // Offsets 0 to 5 are the header, where a change makes the file no blob at all. From the
        // nonce onward the header still matches, and it is the tag that fails.
        EXPECT_EQ(error_of([&] { core::open_sealed_file(key, dir / "blob", nullptr, out); }), at < 6 ? kNotBlob : kOpenFailed);
    }
    // Puts the intact blob back, so the wrong key is the sole reason for the next refusal.
    core::write_atomic(dir / "blob", blob, 0600);
    core::ByteBuffer out;
    EXPECT_EQ(error_of([&] { core::open_sealed_file(key_of(5), dir / "blob", nullptr, out); }), kOpenFailed);
    // A missing file is an errno value for the caller to handle, not an exception.
    EXPECT_EQ(core::open_sealed_file(key, dir / "missing", nullptr, out), ENOENT);
}

TEST(SealedBlob, EverySealDrawsAFreshNonce) {
    const Key key = key_of(1);
    const core::Bytes plain = pattern(64);
    const core::Bytes a = core::seal_blob(key, plain), b = core::seal_blob(key, plain);
    EXPECT_NE(a, b);
    // Compares the nonces themselves, bytes 6 to 17. GCM loses its protection when a nonce is used
    // twice with one key, so two seals of equal plaintext must differ here. A chance match of 96
    // random bits is too rare to disturb the test.
    EXPECT_NE(Bytes(a.begin() + 6, a.begin() + 18), Bytes(b.begin() + 6, b.begin() + 18));
    EXPECT_EQ(core::open_blob(key, a), plain);
    EXPECT_EQ(core::open_blob(key, b), plain);
}

TEST(SealedBlob, OpensABlobWrittenByHand) {
    const Key key = key_of(0x40);
    // A fixed nonce makes the handwritten blob the same in every run.
    const std::uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The opposite direction of the round trip: ciphertext made in one call must open, from an
    // empty plaintext up to one far longer than a 16 KiB piece.
    for (std::size_t n : {std::size_t{0}, std::size_t{32}, std::size_t{700 * 1024 + 5}}) {
        SCOPED_TRACE(n);
        const core::Bytes plain = pattern(n);
        EXPECT_EQ(core::open_blob(key, seal_by_hand(key, nonce, plain)), plain);
    }
}

TEST(SealedBlob, OpensThePublishedGcmVector) {
    // AES-256-GCM with an all-zero key and nonce over 16 zero bytes (the GCM paper's test case 14).
    const core::Bytes blob = unhex(
        "4f56494b3101"
        "000000000000000000000000"
        "cea7403d4d606b6e074ec5d3baf39d18"
        "d0d1c8a799996bf0265b98b5d48ab919");
    // The rows above are header, nonce, ciphertext and tag: 6 + 12 + 16 + 16 = 50 bytes, which
    // leaves 16 of plaintext after the 34 of overhead.
    EXPECT_EQ(core::open_blob(Key{}, blob), Bytes(16, 0));
}

TEST(SealedBlob, RejectsWhatIsNoBlob) {
    const Key key = key_of(3);
    // 40 bytes of plaintext make a blob of 74, the valid starting point for most cases below.
    const core::Bytes blob = core::seal_blob(key, pattern(40));
    struct Case {
        const char* name;
        core::Bytes input;
        const char* error;
    };
    // The message changes at 18 bytes: anything shorter than header and nonce is no blob, while 18
    // to 33 bytes with a good header count as a blob that fails to open. Dropping or adding a byte
    // at the end shifts which 16 bytes are taken as the tag. The version is part of the header, so
    // version 2 is no blob either.
    std::vector<Case> cases = {
        {"empty", {}, kNotBlob},
        {"17 bytes", Bytes(blob.begin(), blob.begin() + 17), kNotBlob},
        {"18 bytes with a valid header", Bytes(blob.begin(), blob.begin() + 18), kOpenFailed},
        {"33 bytes with a valid header", Bytes(blob.begin(), blob.begin() + 33), kOpenFailed},
        {"cut short by one byte", Bytes(blob.begin(), blob.end() - 1), kOpenFailed},
        {"one byte too many", [&] { core::Bytes b = blob; b.push_back(0); return b; }(), kOpenFailed},
        {"version 2", [&] { core::Bytes b = blob; b[5] = 0x02; return b; }(), kNotBlob},
    };
    test::TempFolder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { core::open_blob(key, c.input); }), c.error);
        // The file road refuses the same file with the same text, and hands back nothing.
        core::write_atomic(dir / "blob", c.input, 0600);
        core::ByteBuffer out;
        EXPECT_EQ(error_of([&] { core::open_sealed_file(key, dir / "blob", nullptr, out); }), c.error);
        EXPECT_TRUE(out.empty());
    }
    // Four matching letters are not enough: input shorter than the header is answered with false.
    EXPECT_FALSE(core::looks_sealed(Bytes(blob.begin(), blob.begin() + 4)));
    // Long enough for a header, but the fifth byte is 2 where 1 is required.
    EXPECT_FALSE(core::looks_sealed(core::as_bytes("OVIK2xxxxxxxxxxxxxxxxx")));
}

TEST(SealedBlob, AnyChangedByteIsCaught) {
    const Key key = key_of(5);
    const core::Bytes blob = core::seal_blob(key, pattern(40));
    // Walks all 74 bytes: header 0 to 5, nonce 6 to 17, ciphertext 18 to 57, tag 58 to 73. No
    // position may be left uncovered by the header check or the tag.
    for (std::size_t i = 0; i < blob.size(); ++i) {
        SCOPED_TRACE(i);
        core::Bytes bad = blob;
        bad[i] ^= 0x01;
        EXPECT_EQ(error_of([&] { core::open_blob(key, bad); }), i < 6 ? kNotBlob : kOpenFailed);
    }
}

TEST(SealedBlob, WrongKeyFails) {
    const core::Bytes blob = core::seal_blob(key_of(5), pattern(40));
    EXPECT_EQ(error_of([&] { core::open_blob(key_of(6), blob); }), kOpenFailed);
    // An empty plaintext has no ciphertext, so the tag alone has to give the wrong key away.
    const core::Bytes empty = core::seal_blob(key_of(5), {});
    EXPECT_EQ(error_of([&] { core::open_blob(key_of(6), empty); }), kOpenFailed);
}

TEST(SealedBlob, PlaintextBeyondTheCipherLimitFails) {
    // Reserved but never touched: a sealer that reads it before checking the size crashes here.
    const std::size_t size = (std::size_t{1} << 36) + 1;
    // PROT_NONE makes any access fault, and MAP_NORESERVE keeps 64 GiB of address space from
    // claiming swap. GCM allows 2^36 - 32 bytes per message, so this size is 33 bytes over.
    void* region = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    const std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(region), size);
    EXPECT_EQ(error_of([&] { core::seal_blob(key_of(1), huge); }), "encryption failed");
    ::munmap(region, size);
}

TEST(VaultSlot, InstallReplaceAndTakeAndWipe) {
    Vault vault;
    EXPECT_FALSE(vault.holds_key());
    vault.install(key_of(1));
    // Installing over a held key replaces it; no wipe is needed in between.
    vault.install(key_of(9));
    EXPECT_TRUE(vault.holds_key());
    EXPECT_EQ(vault_key_get(vault), key_of(9));
    vault.take_and_wipe();
    EXPECT_FALSE(vault.holds_key());
    // An empty slot throws instead of handing out a zeroed key.
    EXPECT_EQ(error_of([&] { (void)vault.key(); }), "vault is locked");
}

TEST(VaultSlot, LockedSlotRefusesEveryKeyUse) {
    Vault vault;
    vault.install(key_of(2));
    // Sealed while the key is still held, so the open below gets a valid blob and can be refused
    // for nothing but the locked slot.
    const core::Bytes blob = seal_with_vault_key(vault, pattern(10));
    vault.take_and_wipe();
    const std::vector<std::pair<const char*, std::function<void()>>> ops = {
        {"seal_with_vault_key", [&] { seal_with_vault_key(vault, pattern(10)); }},
        {"open_with_vault_key", [&] { open_with_vault_key(vault, blob); }},
        {"db_key_hex", [&] { db_key_hex(vault); }},
        {"vault_key_get", [&] { vault_key_get(vault); }},
    };
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_of(op), "vault is locked");
    }
}

TEST(VaultSlot, VaultKeyFormsUseTheSlotKey) {
    Vault vault;
    vault.install(key_of(0));
    // 32 key bytes as 64 lowercase hex digits, in order and without prefix.
    EXPECT_EQ(db_key_hex(vault), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const core::Bytes plain = pattern(100);
    const core::Bytes blob = seal_with_vault_key(vault, plain);
    // Opening with the raw key, and in the next line sealing with it, shows that the slot's key is
    // used as it is, with no derivation step between.
    EXPECT_EQ(core::open_blob(key_of(0), blob), plain);
    EXPECT_EQ(open_with_vault_key(vault, core::seal_blob(key_of(0), plain)), plain);
    // After a replacement the new key applies at once, so a blob sealed under the old one no
    // longer opens.
    vault.install(key_of(1));
    EXPECT_EQ(error_of([&] { open_with_vault_key(vault, blob); }), kOpenFailed);
}

TEST(DataKeyWrap, WrapsToSixtySixBytesAndUnwraps) {
    const Key dek = key_of(0x80);
    Key kek = key_of(0x10);
    const core::Bytes wrapped = core::data_key_wrap(kek, dek);
    EXPECT_EQ(wrapped.size(), 66u);
    // Wrapping takes the key-encryption key by reference and zeroes it, so a caller who needs it
    // again must keep a copy or derive it anew, as the next line does.
    EXPECT_TRUE(all_zero(kek));
    kek = key_of(0x10);
    EXPECT_EQ(core::data_key_unwrap(kek, wrapped, "incorrect password"), dek);
    EXPECT_TRUE(all_zero(kek));
}

TEST(DataKeyWrap, UnwrapFailuresWipeTheKekToo) {
    const Key kek_bytes = key_of(0x10);
    // A wrapped key is an ordinary sealed blob of 32 bytes. Sealing directly leaves kek_bytes
    // intact for the cases below.
    const core::Bytes wrapped = core::seal_blob(kek_bytes, key_of(0x80));
    struct Case {
        const char* name;
        Key kek;
        core::Bytes wrapped;
        std::string wrong_key_text;
        std::string error;
    };
    // The caller's text replaces the blob errors word for word, both for a wrong key and for input
    // that is no blob. A blob that opens but does not hold 32 bytes has its own message, since the
    // key was right.
    const std::vector<Case> cases = {
        {"wrong key", key_of(0x11), wrapped, "incorrect OVIK password", "incorrect OVIK password"},
        {"wrong key, empty text", key_of(0x11), wrapped, "", ""},
        {"not a blob", kek_bytes, pattern(50), "wrong_passphrase", "wrong_passphrase"},
        {"31 bytes inside", kek_bytes, core::seal_blob(kek_bytes, pattern(31)), "incorrect password", "bad DEK length"},
        {"33 bytes inside", kek_bytes, core::seal_blob(kek_bytes, pattern(33)), "incorrect password", "bad DEK length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A mutable copy, because the case is const and the call wipes what it is given, also when
        // it throws.
        Key kek = c.kek;
        EXPECT_EQ(error_of([&] { core::data_key_unwrap(kek, c.wrapped, c.wrong_key_text); }), c.error);
        EXPECT_TRUE(all_zero(kek));
    }
}

TEST(PasswordKeyDerive, MatchesTheReferenceVectors) {
    // Argon2id v0x13 vectors of the reference implementation's test suite (no secret, no data).
    struct Case {
        std::uint32_t m, t, p;
        const char* password;
        const char* hash;
    };
    const Case cases[] = {
        {256, 2, 1, "password", "9df9e31b1f804a4bd52962bf2012318671234e654f516c614978564a3079865c"},
        {256, 2, 2, "password", "6d0037e0a588dfe0c03f59ea5f1d3af8bda6384b126b27c37b6f3aabda35baad"},
        {65536, 1, 1, "password", "f6a8406857c092d236e8cedb15d681a50a804be07c4538a28c64388e6cf989b0"},
        {65536, 2, 1, "password", "093a517b09e7ff154925f8ea3645fdfbe942c8f3ed907bdfc041cb6e4fda7f72"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "m=" << c.m << " t=" << c.t << " p=" << c.p);
        // Memory, passes and lanes go in this order, as in the struct. The 8-byte salt is the
        // shortest Argon2 accepts.
        const Key k = core::password_key_derive(core::as_bytes(c.password), core::as_bytes("somesalt"), c.m, c.t, c.p);
        EXPECT_EQ(core::hex(k), c.hash);
    }
}

TEST(PasswordKeyDerive, ChecksCostsInOrderThenSalt) {
    const auto salt = core::as_bytes("saltsalt");
    struct Case {
        std::uint32_t m, t, p;
        std::string salt;
        std::string error;
    };
    // Memory must be at least 8 * p and never under 8, so {8, 1, 2} fails for want of 16. Then
    // come passes, then lanes: {64, 0, 0} reports time. 16777216 lanes need 134217728 of memory,
    // which is there, so the lane limit answers. With p = 0x20000000 the product is 4294967296,
    // one more than the memory given, but 0 if cut to 32 bits.
    const Case cases[] = {
        {7, 1, 1, "saltsalt", "bad kdf params: memory cost is too small"},
        {8, 1, 2, "saltsalt", "bad kdf params: memory cost is too small"},
        {8, 0, 2, "saltsalt", "bad kdf params: memory cost is too small"},  // memory comes first
        {0, 0, 0, "saltsalt", "bad kdf params: memory cost is too small"},
        {64, 0, 1, "saltsalt", "bad kdf params: time cost is too small"},
        {64, 0, 0, "saltsalt", "bad kdf params: time cost is too small"},
        {64, 1, 0, "saltsalt", "bad kdf params: not enough threads"},
        {0xFFFFFFFF, 1, 16'777'216, "saltsalt", "bad kdf params: too many threads"},
        // 8 * p overflows 32 bits here; the memory check must not wrap around.
        {0xFFFFFFFF, 1, 0x20000000, "saltsalt", "bad kdf params: memory cost is too small"},
        {64, 0, 1, "short", "bad kdf params: time cost is too small"},  // costs before the salt
        {64, 1, 1, "short", "kdf failed: salt is too short"},
        {64, 1, 1, "", "kdf failed: salt is too short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "m=" << c.m << " t=" << c.t << " p=" << c.p << " salt=" << c.salt);
        EXPECT_EQ(error_of([&] { core::password_key_derive(core::as_bytes("pw"), core::as_bytes(c.salt), c.m, c.t, c.p); }), c.error);
    }
    // The smallest accepted costs hash.
    EXPECT_NO_THROW(core::password_key_derive(core::as_bytes(""), salt, 8, 1, 1));
    // 16 is exactly 8 * 2, the floor for two lanes; 8 with two lanes is refused above.
    EXPECT_NO_THROW(core::password_key_derive(core::as_bytes("pw"), salt, 16, 1, 2));
}
