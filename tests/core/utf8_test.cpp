/*
 * Checks UTF-8 validation, sequence lengths, cutting, lossy and lenient decoding, encoding and
 * trimming on byte strings written as escapes. Many inputs sit at the borders of the well-formed
 * ranges: overlong forms, surrogates, values above U+10FFFF and sequences cut short. Some tests
 * hold one function against another: the check in pieces must agree with the whole check, and the
 * lossy code points must encode to the lossy text. Some literals are split in two because a hex
 * escape would otherwise take a following hex digit as its own.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace ovik::core {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, ValidityFollowsTheWellFormedTable) {
    // ED 9F BF is U+D7FF, the last code point before the surrogates, and F4 8F BF BF is U+10FFFF,
    // the highest there is.
    for (const std::string ok : {"", "plain", "\xC2\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
                                 "\xED\x9F\xBF", "\xEF\xBF\xBD"})
        EXPECT_TRUE(valid_utf8(ok)) << ok;
    // C0 AF and E0 80 AF are overlong spellings of the slash, ED A0 80 is the surrogate U+D800,
    // and F4 90 80 80 would be U+110000. The last two entries end inside a sequence.
    for (const std::string bad : {"\xFF", "\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xED\xA0\x80",
                                  "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xE2\x82", "a\xF0\x9F\x98"})
        EXPECT_FALSE(valid_utf8(bad)) << bad;
}

TEST(Utf8, CheckInPiecesAgreesWithTheWholeCheckAtEveryCut) {
    for (const std::string text : {"", "plain text", "a\xC2\xA9" "b\xE2\x82\xAC\xF0\x9F\x98\x80z", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
                                   "ab\xE2\x82", "\xE2\x82" "abc", "x\x80\x80\x80\x80" "y", "\xED\xA0\x80", "\xF5\x80\x80\x80",
                                   "\xC0\xAF", "abc\xF0\x9F\x98"}) {
        const bool whole = valid_utf8(text);
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            // second starts at cut, so each of the three pieces may be empty. Cuts at 1 and 2
            // inside a three-byte character give one byte per update, and the checker has to carry
            // the open sequence across them.
            for (std::size_t second = cut; second <= text.size(); ++second) {
                Utf8Check check;
                check.update(std::string_view(text).substr(0, cut));
                check.update(std::string_view(text).substr(cut, second - cut));
                check.update(std::string_view(text).substr(second));
                // valid() judges the text as finished: in ab E2 82 no byte is wrong so far, yet
                // the answer must be false because a sequence is still open.
                EXPECT_EQ(check.valid(), whole) << text << " cut at " << cut << " and " << second;
            }
        }
        Utf8Check bytewise;
        for (char c : text) bytewise.update(std::string_view(&c, 1));
        EXPECT_EQ(bytewise.valid(), whole) << text;
    }
}

TEST(Utf8, SequenceLengthIsZeroWhereNoWellFormedSequenceStarts) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"a", 1}, {"\xC2\xA9", 2}, {"\xE2\x82\xAC", 3}, {"\xF0\x9F\x98\x80", 4},
        {"\x80", 0}, {"\xC0\xAF", 0}, {"\xE2\x82", 0}, {"\xED\xA0\x80", 0}, {"\xF4\x90\x80\x80", 0},
        {"\xE2\x82" "a", 0},
    };
    // A sequence that is cut off or broken counts as none: E2 82 gives 0, not 2, whether the text
    // ends there or an a follows.
    for (const auto& [in, n] : cases) EXPECT_EQ(utf8_sequence_length(in, 0), n) << in;
    // The second argument is the offset where the sequence starts, so the x before it is not
    // looked at.
    EXPECT_EQ(utf8_sequence_length("x\xC3\xA9", 1), 2u);
}

TEST(Utf8, PrefixCountsTheBytesThatAreNotContinuations) {
    const struct {
        std::string in;
        std::size_t chars;
        std::string out;
    } cases[] = {
        {"abc", 2, "ab"},
        {"abc", 3, "abc"},
        {"abc", 9, "abc"},
        {"abc", 0, ""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 3, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\x80\x80" "b", 1, "a\x80\x80"},  // stray continuation bytes stay with the character before
    };
    // The limit is in characters: 3 keeps 2 + 3 + 4 = 9 bytes and drops the z. A limit beyond the
    // end gives the whole text.
    for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.in, c.chars), c.out) << c.in << " " << c.chars;
}

// A maximal subpart is the longest start that could still have become a valid sequence. E2 82 is
// such a start and gets one U+FFFD; in ED A0 80 the A0 may not follow ED, so each of the three
// bytes is replaced by itself.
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

TEST(Utf8, CodePointsLossyAreTheCodePointsOfTheLossyText) {
    EXPECT_EQ(code_points_lossy("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
              (std::u32string{U'a', 0xE9, 0x20AC, 0x1F600}));
    EXPECT_EQ(code_points_lossy(""), std::u32string());
    for (const std::string bad : {"a\xFF" "b", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                  "\xE2\x82\xE2\x82\xAC", "\x80x\xF0\x9F\x98"}) {
        std::string back;
        for (char32_t cp : code_points_lossy(bad)) append_utf8(back, cp);
        EXPECT_EQ(back, utf8_lossy(bad)) << bad;
    }
}

TEST(Utf8, LenientReadTrustsTheLeadByteAndTakesStrayBytesAsTheirOwnNumber) {
    const struct {
        std::string in;
        std::u32string cps;
    } cases[] = {
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {U'a', 0xE9, 0x20AC, 0x1F600}},
        {"\xA0", {0xA0}},               // a stray continuation byte is its own number
        {"\x85x", {0x85, U'x'}},
        {"\xC2 ", {0xA0}},              // the second byte is not checked
        {"\xE2\x82", {0xE2, 0x82}},    // cut off by the end: byte by byte
        {"\xF8\xFF", {0xF8, 0xFF}},    // no sequence starts with these
    };
    for (const auto& c : cases) {
        std::u32string got;
        // The call moves i forward itself, so the loop has no step of its own and ends only if
        // each call takes at least one byte. For C2 20 the number is (0x02 << 6) | (0x20 & 0x3F) =
        // 0xA0.
        for (std::size_t i = 0; i < c.in.size();) got.push_back(next_code_point_lenient(c.in, i));
        EXPECT_EQ(got, c.cps) << c.in;
    }
}

TEST(Utf8, AppendEncodesEachLength) {
    std::string out;
    // The values stand on both sides of each change of length: U+07FF still takes two bytes and
    // U+0800 three, U+FFFF three and U+10000 four.
    for (char32_t cp : {U'A', char32_t{0xE9}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF}, char32_t{0x10000},
                        char32_t{0x10FFFF}})
        append_utf8(out, cp);
    EXPECT_EQ(out, "A\xC3\xA9\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(trim_unicode_space(" \t\r\n abc def \n"), "abc def");
    EXPECT_EQ(trim_unicode_space("\xE3\x80\x80\xC2\xA0x\xE2\x80\xA9\xC2\x85"), "x");  // U+3000 U+00A0 x U+2029 U+0085
    EXPECT_EQ(trim_unicode_space("\xE2\x80\x8Bx\xE2\x80\x8B"), "\xE2\x80\x8Bx\xE2\x80\x8B");  // U+200B is not space
    EXPECT_EQ(trim_unicode_space(" \xE2\x80\x80 "), "");  // U+2000
    EXPECT_EQ(trim_unicode_space(""), "");
    // The trim at the end has to go by whole characters and not judge the last byte, A9, by
    // itself.
    EXPECT_EQ(trim_unicode_space("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace ovik::core
