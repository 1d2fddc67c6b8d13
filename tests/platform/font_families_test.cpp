// Font family names: the folding rule on a table, and fontconfig on a folder of real faces.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/font_families.hpp"
#include "support/temp_folder.hpp"

namespace ovik::platform {
namespace {

namespace fs = std::filesystem;

TEST(FontFamilies, FoldedLowerCasedFirstSpellingKeptSortedByKey) {
    struct Case {
        std::vector<std::string> faces;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{"Arial", "Arial"}, {"Arial"}},                      // regular and bold
        {{" Arial\t", "Arial", "   "}, {"Arial"}},            // trimmed; blanks only left out
        {{"Zed", "Courier New", "Arial"}, {"Arial", "Courier New", "Zed"}},
        {{"arial", "Arial", "Zed"}, {"arial", "Zed"}},        // first spelling kept; sorted lower-cased
        {{"\xC3\x89toile", "Zed", "\xC3\xA9TOILE"}, {"Zed", "\xC3\x89toile"}},  // full Unicode lower-casing
    };
    for (const auto& c : cases) EXPECT_EQ(font_families_from(c.faces), c.expected) << ::testing::PrintToString(c.faces);
}

TEST(FontFamilies, FontconfigListsTheFacesOfAFolder) {
    const fs::path dejavu = "/usr/share/fonts/truetype/dejavu";
    if (!fs::exists(dejavu / "DejaVuSans.ttf")) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    test::TempFolder dir;
    EXPECT_EQ(system_font_families(fs::path(dir.path())), std::vector<std::string>{});
    for (const char* f : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSansMono.ttf"})
        fs::copy_file(dejavu / f, fs::path(dir.path()) / f);
    EXPECT_EQ(system_font_families(fs::path(dir.path())), (std::vector<std::string>{"DejaVu Sans", "DejaVu Sans Mono"}));
}

TEST(FontFamilies, TheSystemListIsSortedAndDistinct) {
    const auto names = system_font_families();
    EXPECT_EQ(font_families_from(names), names);
}

}  // namespace
}  // namespace ovik::platform
