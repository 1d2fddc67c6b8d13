#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace ovik::core {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, ValidityFollowsTheWellFormedTable) {
    for (const std::string ok : {"", "plain", "\xC2\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
                                 "\xED\x9F\xBF", "\xEF\xBF\xBD"})
        EXPECT_TRUE(valid_utf8(ok)) << ok;
    for (const std::string bad : {"\xFF", "\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xED\xA0\x80",
                                  "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xE2\x82", "a\xF0\x9F\x98"})
        EXPECT_FALSE(valid_utf8(bad)) << bad;
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", std::string("a") + R + "b"},
        {"\xE2\x82", R},                                     // truncated: one replacement
        {"\xF0\x9F\x98x", std::string(R) + "x"},             // truncated 4-byte lead
        {"\xC0\xAF", std::string(R) + R},                    // overlong: two
        {"\xED\xA0\x80", std::string(R) + R + R},            // surrogate: three
        {"\xF4\x90\x80\x80", std::string(R) + R + R + R},    // above U+10FFFF
        {"\xE2\x82\xE2\x82\xAC", std::string(R) + "\xE2\x82\xAC"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(trim_unicode_space(" \t\r\n abc def \n"), "abc def");
    EXPECT_EQ(trim_unicode_space("\xE3\x80\x80\xC2\xA0x\xE2\x80\xA9\xC2\x85"), "x");  // U+3000 U+00A0 x U+2029 U+0085
    EXPECT_EQ(trim_unicode_space("\xE2\x80\x8Bx\xE2\x80\x8B"), "\xE2\x80\x8Bx\xE2\x80\x8B");  // U+200B is not space
    EXPECT_EQ(trim_unicode_space(" \xE2\x80\x80 "), "");  // U+2000
    EXPECT_EQ(trim_unicode_space(""), "");
    EXPECT_EQ(trim_unicode_space("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace ovik::core
