/*
 * Checks that a vault key can be turned into a recovery phrase and kit text, and that the same key
 * comes back from what a user types or loads from a file. A 24-word phrase carries the key itself,
 * while a 12-word phrase only unlocks a key wrapped in a legacy file. The fixture's two helpers
 * run a recovery on a fresh vault: one expects the key in both the slot and the credential store,
 * the other expects an exact message and an empty slot.
 */
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/hex.hpp"
#include "vault/account_file.hpp"
#include "vault/accounts.hpp"
#include "vault/bip39.hpp"
#include "vault/credential_copy.hpp"
#include "vault/crypto.hpp"
#include "vault/recovery.hpp"
#include "vault_support.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using namespace ovik::vault;

namespace {

using test::error_of;

std::string b64(std::string_view s) { return core::base64_encode(core::as_bytes(s)); }

// The key 0x7f x 32 and its phrase.
const Key kKey = [] {
    Key k;
    k.fill(0x7f);
    return k;
}();
// In BIP39 24 words hold 264 bits: the 256 of the key and 8 of checksum, which sit in the last
// word. Changing that word alone is therefore enough to make the phrase invalid.
const std::string kPhrase =
    "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal winner "
    "thank year wave sausage worth title";
const std::string kOtherPhrase =
    "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor acoustic avoid "
    "letter advice cage absurd amount doctor acoustic bless";  // the key 0x80 x 32
const std::string k12 = "legal winner thank year wave sausage worth useful legal winner thank yellow";  // 0x7f x 16

// A legacy recovery file wrapping `key` under the entropy of a 12-word phrase (cheap costs).
std::string legacy_file(const std::string& phrase12, const Key& key) {
    // The decoded value is used unchecked, so the phrase passed in must have a valid checksum.
    const auto entropy = *bip39_decode(phrase12);
    const std::vector<std::uint8_t> salt(16, 0x42);
    // The costs 64, 1, 1 and the salt must agree with those written into the JSON below, or
    // recovery derives another key.
    Key kek = core::password_key_derive(entropy, salt, 64, 1, 1);
    const auto wrapped = core::data_key_wrap(kek, key);
    // Spelled out by hand, so the test pins the stored format. The nonce that matters is inside
    // the wrapped blob, not in nonce_b64.
    const std::string json = R"({"version":1,"kdf":"argon2id","m_cost":64,"t_cost":1,"p_cost":1,"salt_b64":")" +
                             core::base64_encode(salt) + R"(","nonce_b64":"AAAA","wrapped_dek_b64":")" +
                             core::base64_encode(wrapped) + "\"}";
    // The whole JSON text is base64-encoded once more, on top of its encoded fields.
    return b64(json);
}

std::string numbered(const std::string& phrase) {
    std::string out = "My words:\n";
    int n = 1;
    // Gives lines such as "1. legal," so a reader of the file has to see past numbers and
    // punctuation.
    for (const auto& w : split_unicode_space(phrase)) out += std::to_string(n++) + ". " + w + ",\n";
    return out;
}

TEST(RecoveryKit, TextIsExact) {
    const RecoveryInfo info = recovery_kit_build(kKey);
    EXPECT_EQ(info.mnemonic, kPhrase);
    EXPECT_EQ(info.recovery_file_text,
              "Qel Vevu - recovery kit\n"
              "\n"
              "These words ARE the key to your vault. Anyone who has them can open it, so keep this file\n"
              "somewhere safe. To restore: open Qel Vevu, choose \"Use recovery phrase\", and paste this\n"
              "file (or just type the words).\n"
              "\n" + kPhrase + "\n");
    EXPECT_EQ(std::count(info.recovery_file_text.begin(), info.recovery_file_text.end(), '\n'), 7);
    // Pins the field names of the JSON form as well as the values.
    const nlohmann::json j = nlohmann::ordered_json(info);
    EXPECT_EQ(j["mnemonic"], kPhrase);
    EXPECT_EQ(j["recovery_file_text"], info.recovery_file_text);
}

class Recovery : public test::VaultFixture {
protected:
    // Recovers, then checks the slot and the credential-store entry hold `want`.
    void expect_restores(const std::string& mnemonic, const std::string& file, const Key& want, const char* what) {
        // A fresh slot for each call, so a key from an earlier recovery cannot satisfy the check.
        Vault v;
        try {
            vault_recover(v, credentials, keychain, mnemonic, file);
        } catch (const std::exception& e) {
            // Records the failure with its label and returns, so the remaining forms in the same
            // test still run.
            ADD_FAILURE() << what << ": " << e.what();
            return;
        }
        EXPECT_EQ(v.key(), want) << what;
        EXPECT_EQ(keychain_load(credentials, keychain), want) << what;
        // Removes the stored key, or the next call could pass on an entry left by this one.
        keychain_delete(credentials, keychain);
    }
    void expect_fails(const std::string& mnemonic, const std::string& file, const std::string& text, const char* what) {
        Vault v;
        EXPECT_EQ(error_of([&] { vault_recover(v, credentials, keychain, mnemonic, file); }), text) << what;
        EXPECT_FALSE(v.holds_key()) << what;
    }
};

TEST_F(Recovery, RegenerateAnswersTheSameKitAsCreation) {
    // The kit is built from the key in the slot, so there is nothing to build before vault_init
    // has put one there.
    EXPECT_EQ(error_of([&] { recovery_regenerate(vault); }), "vault is locked");
    const RecoveryInfo created = vault_init(vault, credentials, account, keychain, "ann", "pw", false);
    const RecoveryInfo again = recovery_regenerate(vault);
    // The phrase is computed from the key and not drawn anew, so asking again never invalidates a
    // kit already written down.
    EXPECT_EQ(again.mnemonic, created.mnemonic);
    EXPECT_EQ(again.recovery_file_text, created.recovery_file_text);
    EXPECT_EQ(recovery_regenerate(vault).mnemonic, created.mnemonic);
    EXPECT_EQ(split_unicode_space(created.mnemonic).size(), 24u);
}

TEST_F(Recovery, TypedPhraseForms) {
    std::string upper = kPhrase;
    // The cast matters because toupper is undefined for negative char values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string spaced;
    for (const auto& w : split_unicode_space(kPhrase)) spaced += w + "  \n\t ";
    expect_restores(kPhrase, "", kKey, "plain");
    expect_restores(upper, "", kKey, "capitals");
    expect_restores("\n  " + spaced, "", kKey, "runs of white space");
    // The byte sequences are U+2003 and U+00A0 in UTF-8, which a trim of ASCII white space would
    // leave in place.
    expect_restores("\xE2\x80\x83" + kPhrase + "\xC2\xA0", "", kKey, "Unicode white space around");
}

TEST_F(Recovery, FileForms) {
    const RecoveryInfo kit = recovery_kit_build(kKey);
    expect_restores("", kit.recovery_file_text, kKey, "kit text");
    // A typed phrase of blanks counts as none, so the file is consulted.
    expect_restores("  ", numbered(kPhrase), kKey, "numbered list");
    Key other;
    other.fill(0x80);
    expect_restores("", k12 + "\n\n" + kOtherPhrase, other, "a 24-word phrase wins over an earlier 12-word one");
    expect_restores("", b64(R"({"v":2,"phrase":")" + kPhrase + "\"}"), kKey, "second-form file");
    expect_restores(kPhrase, kit.recovery_file_text.substr(0, 40) + kOtherPhrase, kKey, "typed phrase wins over the file's");
    // The legacy file wraps key_of(1), so getting kKey back proves that the file was not used.
    expect_restores(kPhrase, legacy_file(k12, test::key_of(1)), kKey, "a legacy file with a 24-word phrase is ignored");
}

TEST_F(Recovery, InvalidPhrases) {
    const std::string bad = "That recovery phrase isn't valid \xE2\x80\x94 check the spelling and word order.";
    auto words = split_unicode_space(kPhrase);
    // zoo is a word of the list, so this phrase fails on its checksum alone; the next has 23
    // words, and the last ends in a word outside the list.
    std::string checksum = kPhrase.substr(0, kPhrase.rfind(' ')) + " zoo";
    std::string missing = kPhrase.substr(0, kPhrase.rfind(' '));
    std::string outside = kPhrase.substr(0, kPhrase.rfind(' ')) + " titlee";
    expect_fails(checksum, "", bad, "checksum");
    expect_fails(missing, "", bad, "a word missing");
    expect_fails(outside, "", bad, "a word outside the list");
    // Surrounding text and numbering are accepted in the file argument but not in the typed
    // phrase, which must be the words alone.
    expect_fails(recovery_kit_build(kKey).recovery_file_text, "", bad, "kit text typed as the phrase");
    expect_fails(numbered(kPhrase), "", bad, "numbered list typed as the phrase");
}

TEST_F(Recovery, NothingToRecoverFrom) {
    const std::string none = "Enter your recovery phrase, or choose a recovery file that contains it.";
    expect_fails("", "", none, "both empty");
    expect_fails(" \n", "\t", none, "white space only");
    expect_fails("", "just some text", none, "a file without a phrase");
    expect_fails("", b64(R"({"v":1,"phrase":")" + kPhrase + "\"}"), none, "second form with v 1");
    std::string long_text;
    for (int i = 0; i < 4096; ++i) long_text += "x ";
    // 4096 filler pieces come first, so the phrase starts at piece 4097 and is not looked for
    // there.
    expect_fails("", long_text + kPhrase, none, "a phrase after the first 4096 pieces");
    // Dropping 48 characters removes 24 fillers of two characters. The 4072 left and the 24 words
    // make exactly 4096 pieces, the most that is searched.
    expect_restores("", long_text.substr(48) + kPhrase, kKey, "a phrase inside the first 4096 pieces");
}

TEST_F(Recovery, TwelveWordPhrasesNeedTheirLegacyFile) {
    expect_fails(k12, "", "That 12-word phrase is from an older recovery kit, so it needs its recovery file too.", "alone");
    expect_restores(k12, legacy_file(k12, test::key_of(3)), test::key_of(3), "with its legacy file");
    // Has to be a valid phrase itself, since legacy_file decodes it. Its entropy differs from that
    // of k12, so the derived key is wrong and the tag check fails.
    const std::string other12 = "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong";
    expect_fails(k12, legacy_file(other12, test::key_of(3)), "decryption failed (wrong key or corrupt data)",
                 "with another legacy file");
    const std::string damaged = b64(R"({"version":1,"kdf":"x","salt_b64":"AA.A","nonce_b64":"","wrapped_dek_b64":""})");
    // 46 is the code of the dot in AA.A, which stands at offset 2. The decoder's message is passed
    // on unchanged.
    expect_fails(k12, damaged, "Invalid symbol 46, offset 2.", "a legacy file with a bad salt");
}

TEST_F(Recovery, RefusedStoreWriteFailsAndLeavesTheVaultLocked) {
    // The phrase is valid, so the refused write is the one cause of failure. Recovery must not
    // leave a key in the slot when it could not be stored.
    credentials.use(std::make_shared<test::RefusingStore>());
    expect_fails(kPhrase, "", "store is offline", "refused write");
}

TEST_F(Recovery, EmptyKeychainAccountIsTheDefaultEntry) {
    // An empty account name selects the entry dek-v1, which the next lines read and delete by that
    // name.
    vault_recover(vault, credentials, "", kPhrase, "");
    EXPECT_EQ(keychain_load(credentials, "dek-v1"), kKey);
    keychain_delete(credentials, "dek-v1");
}

}  // namespace
