// The one JSON string writer: sync records are hashed and signed over its bytes and read on
// other devices, so it must write what the JSON library's compact dump() writes, for every
// input, valid UTF-8 or not.
#include "core/json_escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_strict.hpp"
#include "core/utf8.hpp"

namespace ovik::core {
namespace {

std::string string_dump(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string string_written(std::string_view text) {
    std::string out = "<";  // appended to what is there, never replacing it
    json_string_append(out, text);
    return out;
}

std::string control_bytes_text() {
    std::string s;
    for (int c = 0; c < 0x20; ++c) s.push_back(static_cast<char>(c));
    return s;
}

TEST(JsonStringWriter, WritesWhatDumpWritesForEveryKindOfText) {
    struct Case {
        std::string text;
        std::string want;  // empty: dump()'s bytes are the only answer pinned (invalid UTF-8)
    };
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"\"quoted\" \\ back", R"("\"quoted\" \\ back")"},
        {"a/b</script>", R"("a/b</script>")"},
        {control_bytes_text(),
         R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f")"},
        {"\x7f del", "\"\x7f del\""},
        {"line\xe2\x80\xa8sep\xe2\x80\xa9par", "\"line\xe2\x80\xa8sep\xe2\x80\xa9par\""},
        {"caf\xc3\xa9 \xe5\x90\x8d \xf0\x9f\x90\x89", "\"caf\xc3\xa9 \xe5\x90\x8d \xf0\x9f\x90\x89\""},
        {"\xef\xbb\xbf" "bom", "\"\xef\xbb\xbf" "bom\""},
        {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\""},
        // a special byte at each place of an eight-byte block, and past the last whole block
        {"abcdefg\"hijklmn\\opqrstu\x1fvwxyz", R"("abcdefg\"hijklmn\\opqrstu\u001fvwxyz")"},
        {"abcdefgh\nabcdefgh\tabcdefgh", R"("abcdefgh\nabcdefgh\tabcdefgh")"},
        {"abcdefghijklmnop\xc3\xa9", "\"abcdefghijklmnop\xc3\xa9\""},
        // invalid UTF-8: lone bytes, cut sequences, overlong forms, surrogates, beyond U+10FFFF
        {"\xff", ""},
        {"A\xc3(\xff" "B", ""},
        {"\xc3", ""},
        {"\xe2\x80", ""},
        {"\xc0\xaf", ""},
        {"\xe0\x80\xaf", ""},
        {"\xed\xa0\x80", ""},
        {"\xed\xbf\xbf", ""},
        {"\xf4\x90\x80\x80", ""},
        {"\xf8\x88\x80\x80\x80", ""},
        {"\x80\x80", ""},
        {"ok \"q\" \x01 then \xfe and \xc3\xa9", ""},
        {"abcdefghijklmno\xc3", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string out = string_written(c.text);
        EXPECT_EQ(out, "<" + string_dump(c.text));
        if (!c.want.empty()) {
            EXPECT_EQ(out, "<" + c.want);
        }
        // What is written reads back, through the strict reader, as valid UTF-8.
        const auto back = json_read_strict(std::string_view(out).substr(1));
        ASSERT_TRUE(back.is_string());
        EXPECT_TRUE(valid_utf8(back.get<std::string>()));
        if (valid_utf8(c.text)) {
            EXPECT_EQ(back.get<std::string>(), c.text);
        }
    }
}

TEST(JsonStringWriter, WritesWhatDumpWritesForEveryByteInPlace) {
    // Each byte value alone and inside longer text, at each place of an eight-byte block.
    for (int b = 0; b < 256; ++b) {
        for (std::size_t at = 0; at < 10; ++at) {
            std::string text(10, 'x');
            text[at] = static_cast<char>(b);
            ASSERT_EQ(string_written(text), "<" + string_dump(text)) << "byte " << b << " at " << at;
        }
    }
}

}  // namespace
}  // namespace ovik::core
