/*
 * Uses the strict reader as the oracle for json_check_strict: the same texts go to both, and their
 * answers must match. The later tests cover what the check hands back besides its verdict, raw
 * member texts through a pair of parallel arrays, and the helpers that turn raw text into values.
 * json_string_value decodes one string, while JsonItems steps through a container and leaves its
 * names raw until json_name_read decodes them.
 */
#include "core/json_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovik::core {
namespace {

// Nesting depth equals levels: 3 gives "[[[]]]". The parentheses matter, since braces would pick
// the initializer-list constructor and make a two-character string.
std::string brackets(int levels, char open, char close) { return std::string(levels, open) + std::string(levels, close); }

// Writes count members k0 to k(count-1), then one more named last, so the object has count + 1
// members. With 100, "k50" repeats a key while "k100" is new and leaves 101 distinct ones. last
// goes in as it stands, without escaping.
std::string object_of_keys(int count, const std::string& last) {
    std::string text = "{";
    for (int i = 0; i < count; ++i) text += "\"k" + std::to_string(i) + "\":1,";
    return text + "\"" + last + "\":2}";
}

// The check takes exactly what the strict reader takes.
TEST(JsonCheck, AgreesWithTheStrictReader) {
    // No verdict is written beside a case, because the reader supplies it in the loop below. Texts
    // holding a NUL need the explicit length, or the string would end at that byte: the quoted a,
    // NUL, b is 5 bytes with its quotes.
    const std::vector<std::string> cases = {
        // values and white space
        "{}", "[]", "0", "-0", "1.5e3", "1E+2", "0.0e-0", "true", "false", "null", " [1, 2 ,3]\r\n", "\"\"",
        R"({"a":[1,{"b":null}],"c":"x"})", "", " ", "tru", "nul", "nulls", "[1,]", "[,1]", R"({"a":1,})", R"({"a" 1})",
        "{1:2}", "[1 2]", "{} {}", "[", "{\"a\":", "]",
        // numbers
        "-", "01", "1.", ".5", "+1", "1e", "1e+", "-a", "12345678901234567890123", "1e400", "-1e400", "1e-400",
        std::string(400, '9'),
        // strings: escapes, surrogates, UTF-8, control characters
        R"(["\/\b\f\n\r\t\"\\"])", R"("\x")", R"("\u12g4")", R"("\u00e9")", R"("\ud83d\ude00")", R"("\ud800")",
        R"("\udc00")", R"("\ud800\u0041")", R"("\ud800x")", "\"\xc3\xa9\"", "\"\xf0\x9f\x98\x80\"", "\"\xff\"",
        "\"\xc3\"", "\"\xed\xa0\x80\"", "\"\xc0\x80\"", "\"\xf4\x90\x80\x80\"", "\"a\tb\"", "\"a\nb\"", "\"\x7f\"",
        "\"unterminated", std::string("\"a\0b\"", 5), std::string("[1]\0", 4),
        // long strings, read eight bytes at a time: a special byte at each place of a word
        "\"abcdefgh\"", "\"abcdefghijklmnopqrstuvwxyz0123456789\"", "\"abcdefghij\x01klm\"", "\"abcdefg\x1f\"",
        "\"abcdefghijklmno\\n\"", "\"abcdefghijklmnop\xc3\xa9 and more text\"", "\"abcdefghijklmnopq\xff\"",
        "\"abcdefghijklmnopqrstuvw\"xyz\"", "\"abcdefghijklmnopqrstuvw\\\"", "\"abcdefghijklmnop\x7f\x7e\x20\x21\"",
        std::string("\"abcdefghijk\0mnop\"", 18),
        // repeated keys
        R"({"a":1,"a":2})", R"({"a":1,"\u0061":2})", R"({"a":{"a":1},"b":[{"a":1}]})", R"({"a":{"b":1,"b":2}})",
        R"([{"id":1},{"id":2,"x":{"id":3}}])", object_of_keys(100, "k50"), object_of_keys(100, "k100"), object_of_keys(23, "k3"),
        // depth
        brackets(128, '[', ']'), brackets(129, '[', ']'),
        // flat objects of plain members, the shape of a streamed progress line, and their near misses
        R"({"status":"pulling","digest":"sha256:6a07","total":2019377376,"completed":0})", R"({"a":-0,"b":true,"c":null})",
        R"({"a":1234567890123456789})", R"({"a":-123456789012345678})", R"({"a":12345678901234567890})", R"({"a":-})",
        R"({"a":01})", R"({"a":-01})", R"({"a":1.5})", R"({"a":1e2})", R"({"a":tru})", R"({"a":truex})", R"({"a":falsey})",
        R"({"a":"x"} )", R"({"a":"x",})", R"({"a":"x""b":1})", R"({"a":"x"}})", R"({"a":"x"}{"b":1})", R"({"a""b":1})",
        R"({"a":})", R"({"":1,"":2})", R"({"":1})", R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"a":0})",
        R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"h":9})", R"({"a":"x\u0041"})", R"({"a":"x\"})",
        "{\"a\":\"x\x01\"}", "{\"a\":\"\xc3\xa9\"}", "{\"\xff\":1}", std::string("{\"a\":\"x\0\"}", 10),
        std::string("{\"a\":1\0}", 8), "{\"a\":\"\x7f\"}", R"({"a":[1],"b":2})", R"({"a":"x")", R"({"a":"x)", R"({"a)",
        // long flat members: a special byte or a quote at each place of a word
        R"({"status":"pulling 6a0746a1ec1a","digest":"sha256:6a0746a1ec1a","total":1})",
        "{\"status\":\"pulling 6a0746a1ec1a\x01\"}", R"({"status":"pulling 6a0746a\"1ec1a"})",
        R"({"status":"pulling 6a0746a1ec1a\\"})", "{\"status\":\"pulling 6a0746a1ec1\xc3\xa9\"}",
        R"({"statusstatus":1,"statusstatus":2})", R"({"statusstatus":1,"statusstatuS":2})",
        R"({"abcdefghijklmno":"abcdefghijklmnopqrstuvw"x"})", R"({"abcdefgh":"abcdefghijklmnopqrstuvw","ab":"abcdefg"})",
        "{\"abcdefghijklmnop\x7f\":\"abcdefghijklmnopq\x7f\"}", "{\"abcdefgh\":1,\x7f\"b\":2}",
        // a special byte or a name in the last, overlapping sixteen bytes; numbers across words
        "{\"a\":\"abcdefghijk\x01\"}", R"({"a":"abcdefghijk\"})", R"({"a":1,"bcdefghij":2})", R"({"a":1,"bcdefghij":2,"a":3})",
        R"({"a":12345678,"b":1234567890123456789})", R"({"a":123456789,"b":-12345678901234567})", R"({"a":1234567x})",
        R"({"a":12345678901234567,"b":00})", R"({"abcdefghijklmnopqrstu":1234567890123})",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        // The discarded state is what marks a refusal; testing for null instead would confuse it
        // with the text "null", which reads as a real null value.
        EXPECT_EQ(json_check_strict(text), !json_read_strict_or_discarded(text).is_discarded());
    }
    // The last argument is the depth limit, and it is inclusive: three levels pass at 3 and four
    // fail. An object counts as a level just as an array does, so {"a":1} passes at 1 and fails at
    // 0. The two empty arguments ask for no members.
    EXPECT_TRUE(json_check_strict(brackets(3, '[', ']'), {}, {}, 3));
    EXPECT_FALSE(json_check_strict(brackets(4, '[', ']'), {}, {}, 3));
    EXPECT_TRUE(json_check_strict(R"({"a":1})", {}, {}, 1));
    EXPECT_FALSE(json_check_strict(R"({"a":1})", {}, {}, 0));
    // The reader skips a byte-order mark; text that is to stand inside another document cannot.
    EXPECT_FALSE(json_check_strict("\xEF\xBB\xBF{}"));
}

TEST(JsonCheck, FindsTheRawTextOfTopLevelMembers) {
    struct Case {
        std::string text;
        // Raw text keeps its quotes and escapes, so an empty entry can only mean that the name is
        // not a member of the outermost object. A null member gives "null", and a name found only
        // inside a nested object gives an empty entry.
        std::vector<std::string> found;  // for "status", "error", "obj"
    };
    const Case cases[] = {
        {R"({"status":"pulling","total":5,"error":"no \"x\"","obj":{"status":1,"a":[1,{"error":2}]}})",
         {R"("pulling")", R"("no \"x\"")", R"({"status":1,"a":[1,{"error":2}]})"}},
        {R"( { "obj" : [ ] , "status" : 12.5e1 } )", {"12.5e1", "", "[ ]"}},
        {R"({"inner":{"status":"x"},"error":null})", {"", "null", ""}},
        {R"(["status","error"])", {"", "", ""}},
        {R"({})", {"", "", ""}},
        {R"({"error":"gone","status":"success","completed":-12})", {R"("success")", R"("gone")", ""}},
        {R"({"obj":null,"total":5,"status":true})", {"true", "", "null"}},
        {R"({"status":2019377376})", {"2019377376", "", ""}},
        {R"({"digest":"sha256:6a0746a1ec1a","status":"pulling 6a0746a1ec1a","obj":"abcdefgh"})",
         {R"("pulling 6a0746a1ec1a")", "", R"("abcdefgh")"}},
    };
    // Position ties the arrays together: the text for names[i] lands in found[i], whatever order
    // the members have in the document.
    const std::string_view names[] = {"status", "error", "obj"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Filled beforehand so that a slot left untouched shows up: a name that is absent must
        // have its slot emptied, even when the text is an array and has no names at all.
        std::string_view found[3] = {"stale", "stale", "stale"};
        ASSERT_TRUE(json_check_strict(c.text, names, found));
        // The outer parentheses keep the macro from splitting the braced list at its commas.
        EXPECT_EQ((std::vector<std::string>{std::string(found[0]), std::string(found[1]), std::string(found[2])}), c.found);
    }
}

// Quotes are dropped and escapes decoded, and the result replaces what out held: the second call
// leaves no "plain" in front. A number or empty text answers false.
TEST(JsonCheck, StringValuesAreRead) {
    std::string out;
    EXPECT_TRUE(json_string_value(R"("plain")", out));
    EXPECT_EQ(out, "plain");
    EXPECT_TRUE(json_string_value(R"("caf\u00e9 \"q\"")", out));
    EXPECT_EQ(out, "café \"q\"");
    EXPECT_FALSE(json_string_value("12", out));
    EXPECT_FALSE(json_string_value("", out));
}

// The items and members of checked text, each as its raw text, names read.
TEST(JsonCheck, ItemsAndMembersAreSteppedThrough) {
    // Renders each step as "name=value" for a member and as the bare value for an array item,
    // which comes with an empty name. A member whose key is "" would therefore look like an item
    // here.
    const auto step = [](std::string_view text) {
        std::vector<std::string> out;
        std::string scratch;
        std::string_view name, value;
        // next fills both views and answers false at the end, so the loop has no increment. The
        // decoded name is copied into a string at once, before scratch is used for another one.
        for (JsonItems items(text); items.next(name, value);)
            out.push_back((name.empty() ? "" : std::string(json_name_read(name, scratch)) + "=") + std::string(value));
        return out;
    };
    using List = std::vector<std::string>;
    const std::vector<std::pair<const char*, List>> cases = {
        {"[]", {}},
        {"{ }", {}},
        {"[1,-2.5e3 , true,null,\"s\"]", {"1", "-2.5e3", "true", "null", "\"s\""}},
        {R"( [ {"a":[1,{"b":"]}"}]} , [[]],"\"],[{" ] )", {R"({"a":[1,{"b":"]}"}]})", "[[]]", R"("\"],[{")"}},
        {R"({"a" : 1 ,"b":{"c":"\\"},"d\u00e9\"":[2]})", {"a=1", R"(b={"c":"\\"})", "d\xC3\xA9\"=[2]"}},
        {"7", {}},
        {"\"[1]\"", {}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(step(text), want) << text;
}

}  // namespace
}  // namespace ovik::core
