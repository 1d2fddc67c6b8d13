// The canonical text every device must write byte for byte, read from JSON text as the strict
// reader decides integers and floats, and the hashes taken over it.
#include <gtest/gtest.h>

#include "core/json_strict.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/canonical_text.hpp"
#include "sync/ledger/kinds.hpp"

using namespace ovik;

// Two roads are held to the same expected text: the tree writer over a parsed value, and the
// writer that works from the JSON text directly. The expected strings are written out by hand, so
// a mistake shared by both roads still fails here.
TEST(CanonicalJson, WritesEachValueInItsOneForm) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Names sort by bytes, so "B" comes before "a" and "a" before "aa". A number with a point or
    // an exponent is a float and keeps a sign of it: 1e2 becomes 100.0 while 100 stays 100. The
    // exponent form starts at 1e16 upwards and at 1e-6 downwards; 1e15 and 0.00001 are still
    // written plainly.
    const Case cases[] = {
        {R"({"b":1,"a":[2,{"d":null,"c":true}]})", R"({"a":[2,{"c":true,"d":null}],"b":1})"},
        {"{ \"a\" : [ 2 , { \"c\" : true , \"d\" : null } ] ,\n \"b\" : 1 }", R"({"a":[2,{"c":true,"d":null}],"b":1})"},
        {R"({"aa":3,"a":2,"B":1})", R"({"B":1,"a":2,"aa":3})"},
        {R"({"é":1,"z":2})", R"({"z":2,"é":1})"},  // UTF-8 bytes order: 0xC3 after 'z'
        {"{}", "{}"},
        {"[]", "[]"},
        {"false", "false"},
        {"100", "100"},
        {"1e2", "100.0"},
        {"1.0", "1.0"},
        {"-0.0", "-0.0"},
        {"0.0", "0.0"},
        {"12.5", "12.5"},
        {"0.1", "0.1"},
        {"0.001", "0.001"},
        {"0.00001", "0.00001"},
        {"0.000001", "1e-6"},
        {"1.5e-7", "1.5e-7"},
        {"1e15", "1000000000000000.0"},
        {"1e16", "1e+16"},
        {"-2.5e21", "-2.5e+21"},
        {"1e100", "1e+100"},
        {"123456.789", "123456.789"},
        {"18446744073709551615", "18446744073709551615"},     // 2^64-1 stays an integer
        {"-9223372036854775808", "-9223372036854775808"},     // -2^63 too
        {"18446744073709551616", "1.8446744073709552e+19"},   // 2^64 is a float
        {"-9223372036854775809", "-9.223372036854776e+18"},
        {R"("line\nfeed\ttab\u0001é/\u007f\"q\\")", "\"line\\nfeed\\ttab\\u0001\xC3\xA9/\x7F\\\"q\\\\\""},
        {R"("\b\f\r\u001f")", R"("\b\f\r\u001f")"},
    };
    for (const auto& c : cases) {
        const auto value = core::json_read_strict(c.in);
        EXPECT_EQ(sync::canonical_json(value), c.out) << c.in;
        EXPECT_EQ(sync::canonical_json_of_text(c.in), c.out) << c.in;
    }
}

TEST(CanonicalJson, HashesFollowTheCanonicalText) {
    // The same document with its members in another order at both levels, so the two hashes below
    // must be equal.
    const auto a = core::json_read_strict(R"({"b":1,"a":[2,{"d":null,"c":true}]})");
    const auto b = core::json_read_strict(R"({"a":[2,{"c":true,"d":null}],"b":1})");
    // SHA-256 of {"a":[2,{"c":true,"d":null}],"b":1}
    EXPECT_EQ(sync::content_hash(a), "8e03186084c73edae27ad25e24e52e388504e4afca81cce926461127ca99dd43");
    EXPECT_EQ(sync::content_hash(a), sync::content_hash(b));
    EXPECT_EQ(sync::content_hash_of_text(" {\"b\":1,\"a\":[2,{\"d\":null,\"c\":true}]}"), sync::content_hash(a));
    // 1.0 and 1 are equal as numbers but differ in canonical text, so a change of number type
    // changes the hash.
    EXPECT_NE(sync::content_hash(core::json_read_strict(R"({"x":1.0})")),
              sync::content_hash(core::json_read_strict(R"({"x":1})")));

    // A setting is its stored text read as JSON; any other kind hashes the string itself.
    const nlohmann::json spaced = "{ \"b\": 1, \"a\": [true] }";
    const nlohmann::json tight = R"({"a":[true],"b":1})";
    // Both values are JSON strings whose contents differ in spacing and member order. Read as JSON
    // they are one document.
    EXPECT_EQ(sync::sync_item_body_key("setting", spaced), sync::sync_item_body_key("setting", tight));
    EXPECT_EQ(sync::sync_item_body_key("setting", tight), sync::content_hash(core::json_read_strict(R"({"a":[true],"b":1})")));
    EXPECT_NE(sync::sync_item_body_key("card", spaced), sync::sync_item_body_key("card", tight));
    const nlohmann::json broken = "{not json";
    // Stored text that does not parse must still get a key: the string value is hashed as it
    // stands, with no exception.
    EXPECT_EQ(sync::sync_item_body_key("setting", broken), sync::content_hash(broken));

    // The expected value is 24 hex digits, the first 12 bytes of the SHA-256 of "abc".
    EXPECT_EQ(sync::bytes_hash(std::string_view("abc")), "ba7816bf8f01cfea414140de");
}

// The lookup is an exact match: another case, a plural or an empty name gives nullopt.
TEST(SyncKinds, OnlyTheThirteenNamesExactly) {
    EXPECT_EQ(sync::sync_kind_lookup("folder_item"), "folder_item");
    EXPECT_EQ(sync::sync_kind_lookup("Card"), std::nullopt);
    EXPECT_EQ(sync::sync_kind_lookup("cards"), std::nullopt);
    EXPECT_EQ(sync::sync_kind_lookup(""), std::nullopt);
}
