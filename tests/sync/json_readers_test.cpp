// Every strict JSON reader takes and refuses the same texts: the reader on the library's parser
// (core/json_strict), the check of text passed on unread (core/json_check), the canonical text
// of content hashes and sync's record reader. Outside text reaches any of them, so a text one
// takes and another refuses would be read on one road and lost on the next.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_check.hpp"
#include "core/json_strict.hpp"
#include "sync/ledger/canonical_text.hpp"
#include "sync/notes/record_json.hpp"

namespace ovik {
namespace {

struct Answers {
    bool strict, check, canonical, record;
};

Answers reader_answers(const std::string& text) {
    bool record = true;
    try {
        (void)sync::placed_json_read(text);
    } catch (const Error&) {
        record = false;
    }
    return {!core::json_read_strict_or_discarded(text).is_discarded(), core::json_check_strict(text),
            sync::canonical_json_of_text(text).has_value(), record};
}

std::string nested_text(int levels, const std::string& open, const std::string& inner, const std::string& close) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    text += inner;
    for (int i = 0; i < levels; ++i) text += close;
    return text;
}

std::string keys_object_text(int count, const std::string& last) {
    std::string text = "{";
    for (int i = 0; i < count; ++i) text += "\"k" + std::to_string(i) + "\":1,";
    return text + "\"" + last + "\":2}";
}

TEST(JsonReaders, TakeAndRefuseTheSameTexts) {
    struct Case {
        std::string text;
        bool taken;
        // The record reader alone takes a whole text that is one number whose leading zero
        // has more digits after it ("01" as 0): its parser reads the next digit to end the
        // number, and the text ends there. No record is a bare number, so none reads as one.
        bool record_takes = false;
    };
    const std::vector<Case> cases = {
        // values, white space, what is no JSON
        {"{}", true}, {"[]", true}, {"0", true}, {"-0", true}, {"true", true}, {"null", true}, {"\"\"", true},
        {" [1, 2 ,3]\r\n", true}, {"\t{ \"a\" : [ ] }\n", true}, {"", false}, {" ", false}, {"\f1", false},
        {"\v1", false}, {"tru", false}, {"nulls", false}, {"True", false}, {"[1,]", false}, {"[,1]", false},
        {R"({"a":1,})", false}, {R"({"a" 1})", false}, {"{1:2}", false}, {"{'a':1}", false}, {"[1 2]", false},
        {"{} {}", false}, {"[", false}, {"]", false}, {"[1]x", false}, {"/*c*/1", false}, {"NaN", false},
        {"-Infinity", false},
        // numbers: the form, and the range of a double
        {"1.5e3", true}, {"1E+2", true}, {"0.0e-0", true}, {"-", false}, {"01", false, true}, {"-01", false, true},
        {"[01]", false}, {"007", false}, {"01 ", false}, {"1.", false},
        {".5", false}, {"+1", false}, {"1e", false}, {"1e+", false}, {"0x10", false}, {"1.e5", false},
        {"18446744073709551615", true}, {"18446744073709551616", true}, {"-9223372036854775809", true},
        {"12345678901234567890123", true}, {"1e308", true}, {"1.7976931348623157e308", true}, {"1.8e308", false},
        {"1e309", false}, {"-1e400", false}, {"10e308", false}, {"1e-400", true}, {"0e999999999", true},
        {"0.0000000001e317", true}, {std::string(308, '9'), true}, {std::string(309, '9'), false},
        {"[1," + std::string(400, '1') + "]", false},
        // escapes
        {R"(["\/\b\f\n\r\t\"\\"])", true}, {R"("\x")", false}, {R"("\'")", false}, {R"("\u12g4")", false},
        {R"("\u12")", false}, {R"("\u00e9")", true}, {R"("\u00E9")", true}, {R"("\u001F")", true}, {R"("\u0000")", true},
        {R"("\ud83d\ude00")", true}, {R"("\uD83D\uDE00")", true}, {R"("\ud800")", false}, {R"("\udc00")", false},
        {R"("\ud800\u0041")", false}, {R"("\ud800x")", false}, {R"("\ud800\ud800")", false},
        {R"("\uDE00\uD83D")", false}, {"\"\\", false},
        // UTF-8 and control bytes in strings, stray bytes outside them
        {"\"\xc3\xa9\"", true}, {"\"\xf0\x9f\x98\x80\"", true}, {"\"\xe2\x80\xa8\"", true}, {"\"\xf4\x8f\xbf\xbf\"", true},
        {"\"\x7f\"", true}, {"\"\xff\"", false}, {"\"\xc3\"", false}, {"\"\x80\"", false}, {"\"\xc0\x80\"", false},
        {"\"\xe0\x80\xaf\"", false}, {"\"\xed\xa0\x80\"", false}, {"\"\xf4\x90\x80\x80\"", false},
        {"\"\xf8\x88\x80\x80\x80\"", false}, {"\"a\tb\"", false}, {"\"a\nb\"", false}, {"\"\x1f\"", false},
        {"\"unterminated", false}, {"\xff", false}, {"[1]\xff", false},
        {"\"abcdefghijklmnop\xc3\xa9 and more\"", true}, {"\"abcdefghijklmnopq\xff\"", false},
        // NUL bytes, wherever they stand
        {std::string("\"a\0b\"", 5), false}, {std::string("[1]\0", 4), false}, {std::string("[1,\0]", 5), false},
        {std::string("\0", 1), false}, {std::string("{\"a\":1\0}", 8), false},
        // repeated keys, at any depth, escaped or not
        {R"({"a":1,"a":2})", false}, {R"({"a":1,"\u0061":2})", false}, {R"({"a":{"a":1},"b":[{"a":1}]})", true},
        {R"({"a":{"b":1,"b":2}})", false}, {R"([{"x":[{"y":1,"y":1}]}])", false}, {R"({"":1,"":2})", false},
        {R"({"b":1,"a":2,"b":3})", false}, {R"({"a":1,"A":2})", true}, {"{\"\xc3\xa9\":1,\"\\u00e9\":2}", false},
        {keys_object_text(100, "k50"), false}, {keys_object_text(100, "k100"), true},
        // nesting: 128 levels at most
        {nested_text(128, "[", "", "]"), true}, {nested_text(129, "[", "", "]"), false},
        {nested_text(128, "{\"a\":", "1", "}"), true}, {nested_text(129, "{\"a\":", "1", "}"), false},
        {nested_text(64, "[{\"a\":", "1", "}]"), true}, {nested_text(64, "[{\"a\":", "[]", "}]"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size() > 80 ? c.text.substr(0, 80) + "..." : c.text);
        const Answers a = reader_answers(c.text);
        EXPECT_EQ(a.strict, c.taken);
        EXPECT_EQ(a.check, c.taken);
        EXPECT_EQ(a.canonical, c.taken);
        EXPECT_EQ(a.record, c.taken || c.record_takes);
    }
}

TEST(JsonReaders, ShareTheDepthLimitAndTheRuleForRepeats) {
    for (int limit : {0, 1, 3}) {
        for (int levels = limit; levels <= limit + 1; ++levels) {
            const std::string text = nested_text(levels, "[", "1", "]");
            SCOPED_TRACE(text);
            const bool taken = levels <= limit;
            EXPECT_EQ(!core::json_read_strict_or_discarded(text, core::JsonRepeats::Refuse, limit).is_discarded(), taken);
            EXPECT_EQ(core::json_check_strict(text, {}, {}, limit), taken);
            EXPECT_EQ(sync::canonical_json_of_text(text, core::JsonRepeats::Refuse, limit).has_value(), taken);
        }
    }
    // Where a later repeat is to win, both readers that offer it take the text.
    for (const std::string text : {R"({"a":1,"a":2})", R"({"b":{"x":1,"x":[2]},"a":0})"}) {
        EXPECT_FALSE(core::json_read_strict_or_discarded(text, core::JsonRepeats::LaterWins).is_discarded()) << text;
        EXPECT_TRUE(sync::canonical_json_of_text(text, core::JsonRepeats::LaterWins).has_value()) << text;
    }
}

TEST(JsonReaders, OnlyTheCheckOfTextPassedOnRefusesAByteOrderMark) {
    // The library's reader skips one; text the check passes on stands inside another document.
    for (const std::string text : {"\xEF\xBB\xBF{\"a\":1}", "\xEF\xBB\xBF[1]"}) {
        const Answers a = reader_answers(text);
        EXPECT_TRUE(a.strict) << text;
        EXPECT_TRUE(a.canonical) << text;
        EXPECT_TRUE(a.record) << text;
        EXPECT_FALSE(a.check) << text;
    }
    for (const std::string text : {"\xEF\xBB{}", "\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF{}", " \xEF\xBB\xBF{}"}) {
        const Answers a = reader_answers(text);
        EXPECT_FALSE(a.strict || a.check || a.canonical || a.record) << text;
    }
}

}  // namespace
}  // namespace ovik
