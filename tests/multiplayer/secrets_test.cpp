/*
 * Checks the host's secret and timing helpers by value: token length and alphabet, hex and hash
 * text, PIN back-off and invite lifetimes. Each helper is called directly, with no table or host
 * state behind it.
 */
#include <gtest/gtest.h>

#include "multiplayer/host/host_ops.hpp"
#include "multiplayer/host/secrets.hpp"
#include "core/pin_backoff.hpp"

namespace ovik::multiplayer {
namespace {

TEST(MpSecrets, RandomTokenLengthsAndAlphabet) {
    // The length is that of unpadded base64: 16 bytes are 128 bits, which take 22 characters of 6
    // bits.
    for (auto [n, len] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {9, 12}, {12, 16}, {16, 22}, {32, 43}}) {
        const std::string t = random_token(n);
        EXPECT_EQ(t.size(), len) << n;
        EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos) << t;
    }
    EXPECT_NE(random_token(16), random_token(16));
}

TEST(MpSecrets, HexAndSecretHash) {
    const std::uint8_t bytes[] = {0x00, 0xAB, 0xFF};
    EXPECT_EQ(hex_string(bytes), "00abff");
    EXPECT_EQ(hex_string({}), "");
    EXPECT_EQ(secret_hash("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
}

TEST(MpSecrets, PinBackoffTable) {
    // From 4 on the wait is 2^(n-3) seconds, capped at 300: 11 gives 256, while 12 would give 512
    // and gets 300.
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> cases{
        {0, 0}, {3, 0}, {4, 2}, {5, 4}, {6, 8}, {7, 16}, {8, 32}, {9, 64}, {10, 128}, {11, 256}, {12, 300}, {13, 300}, {4294967295u, 300}};
    for (auto [n, secs] : cases) EXPECT_EQ(core::pin_backoff_secs(n), secs) << n;
}

TEST(MpSecrets, InviteLifetimes) {
    // Hours outside 1, 3, 6, 12 and 24 fall back to a day, so 2 gives 86400 and not 7200.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases{
        {1, 3600}, {3, 10800}, {6, 21600}, {12, 43200}, {24, 86400}, {0, 86400}, {2, 86400}, {25, 86400}, {48, 86400}};
    for (auto [h, secs] : cases) EXPECT_EQ(invite_lifetime_secs(h), secs) << h;
}

}  // namespace
}  // namespace ovik::multiplayer
