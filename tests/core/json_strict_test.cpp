/*
 * Pins the reader's contract: which texts it reads, which it refuses and with what error, and how
 * repeated keys and depth are treated. Refusals surface as Error from the throwing forms and as a
 * discarded value from the quiet one. JsonRepeats and the depth limit are varied separately, and
 * the ordered form is checked for member order.
 */
#include "core/json_strict.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace ovik::core {
namespace {

std::string nested(int levels, char open, char close) {
    return std::string(levels, open) + std::string(levels, close);
}

// The innermost "{}" is a level itself, so the loop adds levels - 1 around it: 3 gives
// {"a":{"a":{}}}. levels must be at least 1, as 0 would turn the closing count into a huge size.
std::string nested_objects(int levels) {
    std::string text;
    for (int i = 1; i < levels; ++i) text += R"({"a":)";
    return text + "{}" + std::string(levels - 1, '}');
}

TEST(JsonStrict, ReadsWhatTheLibraryReads) {
    auto v = json_read_strict(R"({"a":[1,2.5,"x",null,true],"b":{"a":{}},"c":"\u00e9"})");
    EXPECT_EQ(v.dump(), R"({"a":[1,2.5,"x",null,true],"b":{"a":{}},"c":"é"})");
    // The same key in sibling or nested objects is not a repeat.
    EXPECT_NO_THROW(json_read_strict(R"([{"id":1},{"id":2,"x":{"id":3}}])"));
}

TEST(JsonStrict, RefusesWithItsTexts) {
    struct Case {
        std::string text;
        std::string error;
        bool repeat = false;  // told apart by its type
    };
    // The limit counts arrays and objects together: 128 objects inside one array make 129 levels
    // and are refused, while 128 of either kind alone are read below.
    const Case cases[] = {
        {R"({"id":"other","id":"dv3"})", "duplicate key \"id\"", true},
        {R"({"a":{"b":1,"b":2}})", "duplicate key \"b\"", true},
        {nested(129, '[', ']'), "recursion limit exceeded"},
        {"[" + nested_objects(128) + "]", "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        try {
            json_read_strict(c.text);
            ADD_FAILURE() << c.text.substr(0, 40) << " was read";
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), c.error) << c.text.substr(0, 40);
            // The pointer form of the cast gives null on a mismatch, so this checks both ways: a
            // repeat has the derived type, and a depth refusal does not.
            EXPECT_EQ(dynamic_cast<const JsonDuplicateKey*>(&e) != nullptr, c.repeat) << c.text.substr(0, 40);
        }
    }
    EXPECT_NO_THROW(json_read_strict(nested(128, '[', ']')));
    EXPECT_NO_THROW(json_read_strict(nested_objects(128)));
    EXPECT_NO_THROW(json_read_strict(nested(3, '[', ']'), 3));
    EXPECT_THROW(json_read_strict(nested(4, '[', ']'), 3), Error);
}

TEST(JsonStrict, LaterRepeatsWinWhereAskedAndOrderIsKeptWhereAsked) {
    // The later value replaces the earlier one whole, with no merging: {"b":1} gives way to [2].
    EXPECT_EQ(json_read_strict(R"({"a":{"b":1},"a":[2]})", JsonRepeats::LaterWins).dump(), R"({"a":[2]})");
    EXPECT_EQ(json_read_strict_ordered(R"({"z":1,"a":{"y":2,"b":3}})").dump(), R"({"z":1,"a":{"y":2,"b":3}})");
    // The repeated key keeps its first place and takes the last value, so z stays ahead of a with
    // 3.
    EXPECT_EQ(json_read_strict_ordered(R"({"z":1,"a":2,"z":3})", JsonRepeats::LaterWins).dump(),
              R"({"z":3,"a":2})");
    EXPECT_THROW(json_read_strict_ordered(R"({"z":1,"z":3})"), Error);
    // Depth stays refused whatever the repeats do; the quiet form answers a discarded value.
    EXPECT_THROW(json_read_strict(nested(129, '[', ']'), JsonRepeats::LaterWins), Error);
    EXPECT_TRUE(json_read_strict_or_discarded(nested(100'000, '[', ']')).is_discarded());
    EXPECT_TRUE(json_read_strict_or_discarded(R"({"a":1,"a":2})").is_discarded());
    EXPECT_EQ(json_read_strict_or_discarded(R"({"a":1,"a":2})", JsonRepeats::LaterWins)["a"], 2);
}

TEST(JsonStrict, ParseFaultsKeepTheReadersTextWithoutTheTag) {
    // Most break the grammar, but 1e400 is well formed and fails because it overflows a double.
    // The explicit length of 8 keeps the NUL after the seven bytes of the object.
    const std::string bad[] = {"", "{", R"({"a":1}x)", std::string("{\"a\":1}\0", 8), R"("abc\ud800")", "1e400"};
    for (const auto& text : bad) {
        try {
            json_read_strict(text);
            ADD_FAILURE() << text << " was read";
        } catch (const Error& e) {
            EXPECT_FALSE(std::string(e.what()).starts_with("[json.exception")) << e.what();
            EXPECT_FALSE(std::string(e.what()).empty());
        }
    }
    // Far deeper than the limit refuses without walking it.
    EXPECT_THROW(json_read_strict(nested(1'000'000, '[', ']')), Error);
}

}  // namespace
}  // namespace ovik::core
