/*
 * Checks the persona sanitizer and the reader for picture data URIs, one table each. The sanitizer
 * gives back either a cleaned persona or one word saying what was refused, and the test tells the
 * two apart by the variant's type. Several rows sit just on and just past a limit.
 */
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "multiplayer/host/persona.hpp"

namespace ovik::multiplayer {
namespace {

// `bytes` counts the picture before encoding, so limits on the decoded size can be hit exactly.
std::string uri(const std::string& mime, std::size_t bytes) {
    return "data:" + mime + ";base64," + core::base64_encode(std::vector<std::uint8_t>(bytes, 7));
}

TEST(MpPersona, SanitizeTable) {
    struct Case {
        Persona in;
        std::string name_or_word;
        // 0 leaves the number of dialogue lines unchecked.
        std::size_t dialogue = 0;
    };
    std::string four_byte_name;
    // 64 characters of four bytes each make 256 bytes: the name limit counts characters, and the
    // added "x" is the 65th.
    for (int i = 0; i < 64; ++i) four_byte_name += "\xF0\x9F\x98\x80";
    // Two texts of 40000 + 25536 = 65536 characters pass, and one more is refused. Dialogue is cut
    // to 20 lines, yet 20 lines of 4000 would still be 80000.
    const std::vector<Case> cases{
        {{"  Ana\a ", "", "", {}, ""}, "Ana"},
        {{std::string(70, 'a'), "", "", {}, ""}, std::string(64, 'a')},
        {{four_byte_name + "x", "", "", {}, ""}, four_byte_name},
        {{" \t\x01 ", "", "", {}, ""}, "persona"},
        {{"Ana", "", "", std::vector<std::string>(25, "hi"), ""}, "Ana", 20},
        {{"Ana", std::string(40000, 'a'), std::string(25536, 'b'), {}, ""}, "Ana"},
        {{"Ana", std::string(40000, 'a'), std::string(25537, 'b'), {}, ""}, "persona"},
        {{"Ana", "", "", std::vector<std::string>(25, std::string(4000, 'x')), ""}, "persona"},
        {{"Ana", "", "", {}, uri("image/gif", 10)}, "avatar"},
        {{"Ana", "", "", {}, uri("image/png", 10)}, "Ana"},
    };
    for (const auto& c : cases) {
        auto out = mp_persona_sanitize(c.in);
        if (auto* p = std::get_if<Persona>(&out)) {
            EXPECT_EQ(p->name, c.name_or_word);
            if (c.dialogue) {
                EXPECT_EQ(p->dialogue.size(), c.dialogue);
            }
        } else {
            EXPECT_EQ(std::get<std::string>(out), c.name_or_word) << c.in.name.substr(0, 10);
        }
    }
}

TEST(MpPersona, DataUriPictureTable) {
    // 262144 and 262145 bytes both encode to 349528 characters, so the text's length alone can't
    // separate them; the padding does. 349532 characters are one group of four more.
    const std::vector<std::pair<std::string, bool>> cases{
        {uri("image/png", 1), true},
        {uri("image/jpeg", 262144), true},
        {uri("image/webp", 262145), false},
        {uri("image/gif", 1), false},
        {"data:image/png,AAAA", false},
        {"image/png;base64,AAAA", false},
        {"data:image/png;base64,AAA", false},
        {"data:image/png;base64,AB==", false},  // leftover bits set
        {"data:image/png;base64," + std::string(349532, 'A'), false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(data_uri_picture(text).has_value(), ok) << text.substr(0, 40);
}

}  // namespace
}  // namespace ovik::multiplayer
