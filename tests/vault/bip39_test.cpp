/*
 * Checks the conversion between raw entropy and recovery phrases in both directions. The word list
 * is pinned first, because each word stands for its index and a changed order would alter every
 * phrase. Known vectors then cover the five permitted lengths, followed by phrases that must be
 * refused. The last cases deal with text preparation: normalising, lower-casing and splitting at
 * Unicode spaces.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "core/unicode_text.hpp"
#include "vault/bip39.hpp"
#include "vault/crypto.hpp"

using namespace ovik;
using namespace ovik::vault;

namespace {

TEST(Bip39, WordListIsTheStandardEnglishList) {
    const auto& words = bip39_words();
    std::string text;
    // The digest covers the words in list order with a newline after each, the last one included;
    // any other joining gives a different value.
    for (auto w : words) {
        text += w;
        text += '\n';
    }
    // The published digest of the BIP-39 english.txt.
    EXPECT_EQ(core::bytes_sha256_hex(core::as_bytes(text)), "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
    EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
}

TEST(Bip39, KnownVectorsBothWays) {
    // Each word carries 11 bits, and the checksum adds one bit per 32 bits of entropy. So 16 bytes
    // give 128 + 4 = 132 bits or 12 words, and 32 bytes give 256 + 8 = 264 bits or 24 words. With
    // 16 zero bytes, eleven words take 121 bits and are all index 0, "abandon". The last has 7
    // zero bits and the checksum 0011, so index 3, "about".
    const struct {
        std::string entropy_hex;
        const char* mnemonic;
    } vectors[] = {
        {std::string(64, '0'),
         "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
         "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art"},
        {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
         "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal "
         "winner thank year wave sausage worth title"},
        {"8080808080808080808080808080808080808080808080808080808080808080",
         "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor acoustic avoid "
         "letter advice cage absurd amount doctor acoustic bless"},
        {std::string(64, 'f'),
         "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo vote"},
        {"68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c",
         "hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy gospel tennis "
         "maple dilemma loan word shrug inflict delay length"},
        {"9f6a2878b2520799a44ef18bc7df394e7061a224d2c33cd015b157d746869863",
         "panda eyebrow bullet gorilla call smoke muffin taste mesh discover soft ostrich alcohol speed nation flash "
         "devote level hobby quick inner drive ghost inside"},
        {std::string(32, '0'), "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about"},
        {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f", "legal winner thank year wave sausage worth useful legal winner thank yellow"},
        {std::string(32, 'f'), "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong"},
        {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
         "legal winner thank year wave sausage worth useful legal winner thank year wave sausage wise"},
        {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
         "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal will"},
        {"80808080808080808080808080808080808080808080808080808080",
         "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor acoustic avoid "
         "letter advice cage absurd apart"},
    };
    for (const auto& v : vectors) {
        const auto entropy = *core::hex_decode(v.entropy_hex);
        EXPECT_EQ(bip39_encode(entropy), v.mnemonic) << v.entropy_hex;
        // Decoding gives back the entropy alone, with the checksum bits removed.
        EXPECT_EQ(bip39_decode(v.mnemonic), entropy) << v.mnemonic;
    }
}

TEST(Bip39, ParseRefusesCountsWordsAndChecksums) {
    const std::string valid = "legal winner thank year wave sausage worth useful legal winner thank yellow";
    // In the first row "year" is a listed word, so only the checksum can refuse it. Twelve words
    // carry just 4 checksum bits, and about one swap in 16 passes by chance; a different
    // replacement must be tried out before it is used here.
    const struct {
        const char* what;
        std::string phrase;
    } bad[] = {
        {"checksum: last word replaced", "legal winner thank year wave sausage worth useful legal winner thank year"},
        {"eleven words", "legal winner thank year wave sausage worth useful legal winner thank"},
        {"thirteen words", valid + " abandon"},
        {"a word outside the list", "legal winner thank year wave sausage worth useful legal winner thank yelow"},
        {"upper case is not in the list", "LEGAL winner thank year wave sausage worth useful legal winner thank yellow"},
        {"empty", ""},
    };
    for (const auto& b : bad) EXPECT_FALSE(bip39_decode(b.phrase)) << b.what;
    // Runs of spaces, tabs and newlines separate words, and space at either end is ignored.
    EXPECT_TRUE(bip39_decode("  legal\twinner thank year wave sausage worth useful legal winner thank\n yellow "));
}

TEST(Bip39, CompatibilityFormsNormaliseToListWords) {
    // Full-width letters are the ASCII words after NFKD.
    std::string phrase;
    // Each group of three bytes is one letter from U+FF41 onwards. Normalising has to come before
    // the lookup, since these bytes match no listed word.
    for (int i = 0; i < 11; ++i) phrase += "\xEF\xBD\x81\xEF\xBD\x82\xEF\xBD\x81\xEF\xBD\x8E\xEF\xBD\x84\xEF\xBD\x8F\xEF\xBD\x8E ";  // ａｂａｎｄｏｎ
    phrase += "about";
    EXPECT_EQ(bip39_decode(phrase), std::vector<std::uint8_t>(16, 0));
}

TEST(Bip39, UnicodeHelpers) {
    // Lower-casing reaches beyond ASCII, here from É to é. The decoder does not apply it, as the
    // refused "LEGAL" above shows.
    EXPECT_EQ(core::unicode_lower("ABANDON \xC3\x89"), "abandon \xC3\xA9");
    // The separators include an em space and a no-break space. The literal is cut before "c"
    // because that letter is a hex digit and would be read as part of the \xA0 escape.
    EXPECT_EQ(split_unicode_space("\xE2\x80\x83 a\n\nb\xC2\xA0" "c "), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
