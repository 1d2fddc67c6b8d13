#include "core/file_safe.hpp"

#include <gtest/gtest.h>

namespace ovik::core {
namespace {

std::string safe(std::string_view s, std::string prefix = {}) {
    file_safe_push(s, prefix);
    return prefix;
}

TEST(FileSafePush, KeepsLettersDigitsAndThreeSignsAndReplacesEachOtherCharacter) {
    const std::pair<std::string, std::string> cases[] = {
        {"My Model (2).gguf", "My_Model__2_.gguf"},
        {"a/b:c", "a_b_c"},
        {"\xc3\xa9-1", "_-1"},                       // é: one character of two bytes
        {"\xe2\x82\xac\xf0\x9f\x98\x80x", "__x"},     // three- and four-byte characters
        {"", ""},
        {"AZaz09-._", "AZaz09-._"},
        {"a\\b\tc\x7f~\x01", "a_b_c___"},
        {"..", ".."},                                 // nothing is trimmed
        {std::string("\0z", 2), "_z"},
        {"\xff\xc3", "__"},                           // bytes that start no character: one each
        {"\xc3" "a", "_a"},                              // a broken sequence keeps what follows
        {"\xed\xa0\x80", "___"},                      // an encoded surrogate is no character
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(safe(in), out) << out;
}

TEST(FileSafePush, Appends) { EXPECT_EQ(safe("b c", "a-"), "a-b_c"); }

}  // namespace
}  // namespace ovik::core
