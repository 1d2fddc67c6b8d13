// Restore passphrase wraps, the vault id, and opening recovery blobs.
#include <gtest/gtest.h>

#include "core/random.hpp"
#include "support/error_of.hpp"
#include "vault/account_file.hpp"
#include "vault/recovery_wrap.hpp"

using namespace ovik;
using namespace ovik::vault;
using test::error_of;

namespace {

// Each instance installs its own random key, so two Keyed vaults differ in identity, while a plain
// Vault holds no key and counts as locked.
struct Keyed : Vault {
    Keyed() {
        Key k{};
        core::random_bytes(k);
        install(k);
    }
};

}  // namespace

TEST(RecoveryWrap, PassphraseLengthCountsCharacters) {
    Keyed v;
    const std::string short_text = "A restore passphrase needs at least 12 characters.";
    EXPECT_EQ(error_of([&] { qel_restore_wrap(v, "elevenchars"); }), short_text);
    // Eleven accented letters take two bytes each in UTF-8: 22 bytes but 11 characters, so a limit
    // that counted bytes would wrongly let them through.
    EXPECT_EQ(error_of([&] { qel_restore_wrap(v, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"); }), short_text);
    const std::string twelve_accents = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
    const std::string a = qel_restore_wrap(v, twelve_accents);
    const std::string b = qel_restore_wrap(v, twelve_accents);
    // Wrapping the same key under the same passphrase must give a different blob each time, yet
    // both must open.
    EXPECT_NE(a, b);
    EXPECT_TRUE(qel_restore_test(v, a, twelve_accents));
    EXPECT_TRUE(qel_restore_test(v, b, twelve_accents));
    EXPECT_FALSE(qel_restore_test(v, a, twelve_accents + " "));
    EXPECT_FALSE(qel_restore_test(v, "not json", twelve_accents));
    Keyed other;
    // The right passphrase is not enough: the blob has to carry the key of the vault it is tested
    // against, and this one was made from v.
    EXPECT_FALSE(qel_restore_test(other, a, twelve_accents));
    auto blob = recovery_blob_decode(a);
    ASSERT_TRUE(blob);
    // Base64 writes 3 bytes as 4 characters, so 24 characters stand for 16 to 18 bytes and 88 for
    // 64 to 66.
    EXPECT_EQ(blob->salt_b64.size(), 24u);
    EXPECT_EQ(blob->wrapped_dek_b64.size(), 88u);
    EXPECT_EQ((std::tuple{blob->v, blob->m_cost, blob->t_cost, blob->p_cost}), (std::tuple{std::uint8_t{1}, 19456u, 2u, 1u}));
    Vault locked;
    EXPECT_EQ(error_of([&] { qel_restore_wrap(locked, twelve_accents); }), "vault is locked");
    EXPECT_EQ(error_of([&] { qel_vault_id(locked); }), "vault is locked");
}

TEST(RecoveryWrap, VaultIdIsStablePerKey) {
    Keyed v, w;
    const std::string id = qel_vault_id(v);
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(qel_vault_id(v), id);
    EXPECT_NE(qel_vault_id(w), id);
}

TEST(RecoveryWrap, OpeningBlobs) {
    Keyed v;
    const std::string pass = "a long passphrase";
    const std::string blob = qel_restore_wrap(v, pass);
    Vault slot;
    // The caller supplies the text for a wrong passphrase; a malformed blob has its own message
    // and ignores that text.
    EXPECT_EQ(error_of([&] { recovery_blob_open(slot, blob, "wrong", "custom wrong text"); }), "custom wrong text");
    EXPECT_EQ(error_of([&] { recovery_blob_open(slot, "{}", pass, "x"); }), "invalid recovery blob");
    EXPECT_FALSE(slot.holds_key());
    auto odd = *recovery_blob_decode(blob);
    // The version number does not decide whether a blob opens: 7 still yields the key.
    odd.v = 7;
    recovery_blob_open(slot, recovery_blob_encode(odd), pass, "x");
    EXPECT_EQ(slot.key(), v.key());
    // The costs used for opening come from the blob itself, so bad ones must be refused. Matching
    // with rfind at position 0 checks only the prefix, leaving the rest of the message free.
    odd.m_cost = 0;
    odd.p_cost = 16;
    EXPECT_EQ(error_of([&] { recovery_blob_open(slot, recovery_blob_encode(odd), pass, "x"); }).rfind("bad kdf params: ", 0), 0u);
    // A join never takes this vault's own key.
    Keyed other;
    // The vault's own copy comes first and opens with the same passphrase, so taking the first
    // success would return the wrong key.
    const std::vector<std::string> own_then_other{blob, qel_restore_wrap(other, pass)};
    EXPECT_EQ(join_copies_open(own_then_other, pass, v.key()), other.key());
    // With only its own copy to offer the join says so; an empty list is reported as a bad backup
    // instead.
    EXPECT_EQ(error_of([&] { join_copies_open({blob}, pass, v.key()); }), "same_vault");
    EXPECT_EQ(error_of([&] { join_copies_open({}, pass, v.key()); }), "bad_backup");
}
