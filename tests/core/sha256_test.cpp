/*
 * Checks the SHA-256, HMAC and HKDF functions against known digests, compared as hex so that a
 * failure prints readable text. Two small helpers turn text and hex into the byte vectors that the
 * functions take. The one-shot hash and the streaming one must give the same digest for the same
 * input, and the empty-key HKDF result is rebuilt from HMAC calls.
 */
#include "core/sha256.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/hex.hpp"

namespace ovik::core {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<std::uint8_t> unhex(std::string_view s) { return hex_decode(s).value(); }

TEST(Sha256, MatchesTheFipsDigests) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [input, digest] : cases) {
        EXPECT_EQ(bytes_sha256_hex(bytes(input)), digest);
        EXPECT_EQ(hex(sha256(bytes(input))), digest);
        // Given in uneven pieces, the stream hash is the same.
        const std::vector<std::uint8_t> all = bytes(input);
        Sha256Stream stream;
        // The pieces are 1, 4, 13, 40 and so on bytes long, so their edges fall at different
        // places within the 64-byte blocks. The 56-byte input is given as 1 + 4 + 13 + 38, the
        // last piece cut by min. The empty input makes no update call at all, so final_hex must
        // also work on a fresh stream.
        for (std::size_t at = 0, step = 1; at < all.size(); at += step, step = step * 3 + 1)
            stream.update(std::span<const std::uint8_t>(all).subspan(at, std::min(step, all.size() - at)));
        EXPECT_EQ(stream.final_hex(), digest);
    }
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block is hashed first).
TEST(HmacSha256, MatchesRfc4231) {
    EXPECT_EQ(hex(hmac_sha256(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), bytes("Hi There"))),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hex(hmac_sha256(bytes("Jefe"), bytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hex(hmac_sha256(std::vector<std::uint8_t>(131, 0xaa),
                              bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(HmacSha256, TakesAnEmptyKey) {
    // HMAC fills a short key up with zero bytes to the 64-byte block, so an empty key is valid and
    // must not be refused.
    EXPECT_EQ(hex(hmac_sha256({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// RFC 5869 test cases 1 and 3 (no salt, no info).
TEST(HkdfSha256, MatchesRfc5869) {
    // 42 bytes need two output blocks, 32 + 10, so the chaining of blocks and the cut of the last
    // one are checked too.
    EXPECT_EQ(hex(hkdf_sha256(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), unhex("000102030405060708090a0b0c"),
                              unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    EXPECT_EQ(hex(hkdf_sha256(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), {}, {}, 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(HkdfSha256, BoundsTheOutputLength) {
    const auto ikm = bytes("key");
    // HKDF numbers its 32-byte blocks with a single byte, so 255 * 32 = 8160 bytes is the longest
    // output; one byte more has to throw.
    EXPECT_EQ(hkdf_sha256(ikm, {}, {}, 255 * 32).size(), 255u * 32);
    EXPECT_TRUE(hkdf_sha256(ikm, {}, {}, 0).empty());
    // An empty input key is valid: PRK = HMAC(32 zero bytes, ""), OKM = HMAC(PRK, 0x01).
    const auto prk = hmac_sha256(std::vector<std::uint8_t>(32, 0), {});
    const auto t1 = hmac_sha256(prk, std::vector<std::uint8_t>{0x01});
    EXPECT_EQ(hkdf_sha256({}, {}, {}, 32), std::vector<std::uint8_t>(t1.begin(), t1.end()));
    EXPECT_THROW(hkdf_sha256(ikm, {}, {}, 255 * 32 + 1), Error);
}

}  // namespace
}  // namespace ovik::core
