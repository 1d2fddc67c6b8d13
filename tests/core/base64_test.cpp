#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/error_of.hpp"

namespace ovik::core {
namespace {

using test::error_of;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 4648 section 10, both alphabets.
TEST(Base64, EncodesTheStandardVectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, coded] : cases) {
        EXPECT_EQ(base64_encode(bytes(plain)), coded);
        EXPECT_EQ(base64_decode(coded), bytes(plain)) << coded;
        std::string block(base64_length(std::strlen(plain)), '#');
        EXPECT_EQ(base64_write(block.data(), bytes(plain)), block.data() + block.size());
        EXPECT_EQ(block, coded);
        std::string url = coded;
        while (!url.empty() && url.back() == '=') url.pop_back();
        EXPECT_EQ(base64url_encode(bytes(plain)), url);
        EXPECT_EQ(base64url_decode(url), bytes(plain)) << url;
    }
}

TEST(Base64, AlphabetsDifferInTheLastTwoDigits) {
    const std::vector<std::uint8_t> b = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64_encode(b), "+/+/");
    EXPECT_EQ(base64url_encode(b), "-_-_");
    EXPECT_EQ(base64_decode("+/+/"), b);
    EXPECT_EQ(base64url_decode("-_-_"), b);
    EXPECT_FALSE(base64_decode("-_-_"));
    EXPECT_FALSE(base64url_decode("+/+/"));
}

// Past three blocks of the wide loop, so that every tail it leaves to the narrow ones is met.
TEST(Base64, RoundTripsEveryLength) {
    std::vector<std::uint8_t> b;
    for (int n = 0; n < 110; ++n) {
        ASSERT_EQ(base64_decode(base64_encode(b)), b);
        ASSERT_EQ(base64url_decode(base64url_encode(b)), b);
        b.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
}

// Every byte value at each of a group's three places, in a text long enough for the wide
// loops, and written after a frame's head by the appending form and into a block of its exact
// length by the writing form.
TEST(Base64, RoundTripsEveryByteValueAtEveryPlace) {
    std::vector<std::uint8_t> b;
    for (int shift = 0; shift < 3; ++shift) {
        b.insert(b.end(), static_cast<std::size_t>(shift), 0x5a);
        for (int v = 0; v < 256; ++v) b.push_back(static_cast<std::uint8_t>(v));
    }
    for (std::size_t cut : {b.size(), b.size() - 1, b.size() - 2}) {
        const std::vector<std::uint8_t> part(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cut));
        const std::string text = base64_encode(part);
        ASSERT_EQ(base64_decode(text), part);
        ASSERT_EQ(base64url_decode(base64url_encode(part)), part);
        std::string framed = R"({"bytes":")";
        base64_append(framed, part);
        ASSERT_EQ(framed, R"({"bytes":")" + text);
        ASSERT_EQ(base64_length(part.size()), text.size());
        std::string block(text.size() + 1, '#');
        ASSERT_EQ(base64_write(block.data(), part), block.data() + text.size());
        ASSERT_EQ(block, text + '#');
    }
}

TEST(Base64, StandardDecodingIsStrict) {
    for (const char* bad : {
             "Zg",        // padding missing
             "Zg=",       // padding short
             "Zg===",     // padding long
             "====",      // padding only
             "Z===",      // three pads
             "Zh==",      // unused bits set: not the canonical text of "f"
             "Zm9=",      // unused bits set in a two-byte group
             "Zm=v",      // padding inside
             "Zg==Zg==",  // padding before the end
             "Zm9v\n",    // white space
             " Zm9v",     // white space
             "Zm9v Zm9v", // white space inside
             "Zm9*",      // not in the alphabet
         }) {
        EXPECT_FALSE(base64_decode(bad)) << bad;
    }
}

TEST(Base64, UrlDecodingRefusesPaddingAndStrayBits) {
    for (const char* bad : {"Zg==", "Zm8=", "Z", "Zh", "Zm9", "Zm9v\n", "Zm 9v", "Zm9v=", "Zm9vZ*", "Zm9vZm*", "*m9vZm"}) {
        EXPECT_FALSE(base64url_decode(bad)) << bad;
    }
}

TEST(Base64, CheckedDecodeNamesTheFirstFault) {
    const std::pair<const char*, const char*> cases[] = {
        {"QUJD\n", "Invalid symbol 10, offset 4."},
        {"QU JD", "Invalid symbol 32, offset 2."},
        {"QQ==QQ==", "Invalid symbol 61, offset 2."},
        {"Q===", "Invalid symbol 61, offset 1."},
        {"QQ=A", "Invalid symbol 61, offset 2."},
        {"QUJDQ", "Invalid input length: 5"},
        {"QQ", "Invalid padding"},
        {"QUI", "Invalid padding"},
        {"QR==", "Invalid last symbol 82, offset 1."},
        {"QUJ=", "Invalid last symbol 74, offset 2."},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(error_of([&] { base64_decode_checked(text); }), expected) << text;
    EXPECT_EQ(base64_decode_checked("QUJD").size(), 3u);
    EXPECT_TRUE(base64_decode_checked("").empty());
}

}  // namespace
}  // namespace ovik::core
