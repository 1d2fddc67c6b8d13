/*
 * Checks bytes written as lower-case hex and read back: pushing keeps the text already there,
 * decoding takes digits of either case, and malformed text gives a false result while empty text
 * gives an empty vector.
 */
#include "core/hex.hpp"

#include <gtest/gtest.h>

namespace ovik::core {
namespace {

TEST(Hex, PushAppendsTwoLowerCaseDigitsPerByte) {
    std::string out = "x";
    hex_push(std::vector<std::uint8_t>{0x00, 0x0f, 0xa0}, out);
    EXPECT_EQ(out, "x000fa0");
    hex_push({}, out);
    EXPECT_EQ(out, "x000fa0");
    EXPECT_EQ(hex(std::vector<std::uint8_t>{0xde, 0xad, 0xBE, 0xef}), "deadbeef");
}

TEST(Hex, DecodeRefusesOddLengthsAndNonDigits) {
    EXPECT_EQ(hex_decode("000fA0"), (std::vector<std::uint8_t>{0x00, 0x0f, 0xa0}));
    EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
    EXPECT_FALSE(hex_decode("abc"));
    EXPECT_FALSE(hex_decode("0g"));
    EXPECT_FALSE(hex_decode(" 0"));
}

}  // namespace
}  // namespace ovik::core
