// Spelling through hunspell on Debian's en_US dictionary, with the user's own words.
#include <gtest/gtest.h>
#include <hunspell.h>
#include <sys/stat.h>

#include "platform/spell_checker.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"

namespace ovik::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own fixture and so its own ScratchDir: a word added in one is not found in
// another's words folder.
struct Spell : ::testing::Test {
    test::ScratchDir dir;
    // Built anew on each call, so a test can change the locale or dictionaries of its copy and
    // still compare with the unchanged settings.
    SpellOptions options() {
        SpellOptions o;
        o.words_dir = dir / "spell";
        o.locale = "en_US";
        return o;
    }
};

TEST_F(Spell, SuggestionsAreTheDictionarysFirstFive) {
    EXPECT_TRUE(spell_suggest(options(), "hello").empty());
    // The expected list comes from hunspell itself, not from fixed words, so the test holds with
    // whichever en_US word list is installed.
    Hunhandle* h = Hunspell_create("/usr/share/hunspell/en_US.aff", "/usr/share/hunspell/en_US.dic");
    char** list = nullptr;
    const int n = Hunspell_suggest(h, &list, "helo");
    std::vector<std::string> direct;
    for (int i = 0; i < n && direct.size() < 5; ++i) direct.emplace_back(list[i]);
    // Hunspell allocated the list and needs the same count to free it; the strings were copied
    // into direct first.
    Hunspell_free_list(h, &list, n);
    Hunspell_destroy(h);
    // With fewer than five suggestions the comparison below would not exercise the limit, so the
    // test stops here.
    ASSERT_EQ(direct.size(), 5u);
    EXPECT_EQ(spell_suggest(options(), "helo"), direct);
}

TEST_F(Spell, AnAddedWordIsKeptAndNoLongerSuggestedFor) {
    // The word has to be unknown at first, or the empty list after adding it would prove nothing.
    ASSERT_FALSE(spell_suggest(options(), "Qelvevu").empty());
    spell_add(options(), "Qelvevu");
    // The second add has to leave a single line in the file.
    spell_add(options(), "Qelvevu");
    EXPECT_TRUE(spell_suggest(options(), "Qelvevu").empty());
    const fs::path file = dir / "spell" / "en_US.dic";
    EXPECT_EQ(test::file_text(file), "Qelvevu\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file holds one word a line, so a line break inside a word would make two entries of it.
    for (const char* bad : {"two\nwords", "tab\there", "", "bell\a"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(test::failure_of([&] { spell_add(options(), bad); }), "that is not one word");
    }
    EXPECT_EQ(test::file_text(file), "Qelvevu\n");
}

TEST_F(Spell, AnUnknownLocaleFallsBackAndNoDictionaryGivesNothing) {
    SpellOptions klingon = options();
    klingon.locale = "tlh_QO";
    EXPECT_EQ(spell_suggest(klingon, "helo"), spell_suggest(options(), "helo"));
    spell_add(klingon, "Qapla");
    // The words file is named after the dictionary fallen back to, not after the locale asked for.
    EXPECT_TRUE(fs::exists(dir / "spell" / "en_US.dic"));

    SpellOptions none = options();
    none.dictionaries = dir / "empty";
    EXPECT_TRUE(spell_suggest(none, "helo").empty());
    EXPECT_EQ(test::failure_of([&] { spell_add(none, "word"); }), "no spelling dictionary is installed for en_US");
}

TEST(SpellLanguage, TheFirstSetLocaleVariableCutAtItsCodeset) {
    struct Case {
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        const char* result;
    };
    // A null leaves the variable unset. An empty LC_ALL is passed over, so row two takes
    // "fr_FR@euro" and cuts it at the @. "C" does count as set: row four gives en_US and never
    // looks at fr_FR.
    const Case cases[] = {
        {"de_DE.UTF-8", "fr_FR", "it_IT", "de_DE"},
        {"", "fr_FR@euro", "it_IT", "fr_FR"},
        {nullptr, nullptr, "pt_BR.UTF-8", "pt_BR"},
        {"C", "fr_FR", nullptr, "en_US"},
        {nullptr, nullptr, "POSIX", "en_US"},
        {nullptr, nullptr, "x", "en_US"},
        {nullptr, nullptr, nullptr, "en_US"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        // Null has to remove the variable, or the row before would leak into this one.
        auto put = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
        put("LC_ALL", c.lc_all);
        put("LC_MESSAGES", c.lc_messages);
        put("LANG", c.lang);
        EXPECT_EQ(spell_language_from_env(), c.result);
    }
}

}  // namespace
}  // namespace ovik::platform
