#include "core/ascii.hpp"

#include <gtest/gtest.h>

namespace ovik::core {
namespace {

TEST(Ascii, FoldsOnlyTheAsciiLetters) {
    EXPECT_EQ(ascii_lower("Content-TYPE: Az@[`{"), "content-type: az@[`{");
    EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // non-ASCII bytes are kept
    EXPECT_EQ(ascii_lower(""), "");

    EXPECT_TRUE(ascii_iequal("X-Api-Key", "x-API-key"));
    EXPECT_TRUE(ascii_iequal("", ""));
    EXPECT_FALSE(ascii_iequal("gguf", "ggu"));
    EXPECT_FALSE(ascii_iequal("@", "`"));            // 0x40 and 0x60 differ by the case bit, not letters
    EXPECT_FALSE(ascii_iequal("\xC3\x89", "\xC3\xA9"));  // É and é: not ASCII
}

}  // namespace
}  // namespace ovik::core
