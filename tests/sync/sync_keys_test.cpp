// Key derivation: HKDF against its RFC's vectors, the field MAC's encoding, and the shape of
// every derived name (scope, hex lengths, box keys, a locked vault).
#include <gtest/gtest.h>

#include <set>

#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "support/error_of.hpp"
#include "sync/keys/sync_keys.hpp"

using namespace ovik;
using ovik::test::error_of;

namespace {

// Gives n consecutive byte values starting at from. The cast wraps past 0xff, though no caller
// gets that far: run(0xb0, 80) ends exactly on 0xff.
std::vector<std::uint8_t> run(std::uint8_t from, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
    return out;
}

// Fills the whole key with one byte, so two keys differ exactly when their fills differ.
core::Key some_key(std::uint8_t fill) {
    core::Key key{};
    key.fill(fill);
    return key;
}

}  // namespace

// The published outputs are longer than 32 bytes. HKDF-Expand with SHA-256 emits 32-byte blocks in
// order, so a 32-byte result is the first block and can be compared with the start of each vector.
TEST(SyncKeys, Hkdf32GivesTheFirst32BytesOfTheRfcVectors) {
    const std::vector<std::uint8_t> ikm(22, 0x0b);
    const auto salt = run(0x00, 13);
    const auto info = run(0xf0, 10);
    // The info given in two pieces is their concatenation.
    EXPECT_EQ(core::hex(sync::hkdf32(ikm, salt, {sync::Span(info).first(4), sync::Span(info).subspan(4)})),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
    // At 80 bytes each input is longer than SHA-256's 64-byte block. The salt is the HMAC key of
    // the extract step, so this one is hashed down before use, a path the 13-byte salt above
    // doesn't take.
    const auto long_ikm = run(0x00, 80);
    const auto long_salt = run(0x60, 80);
    const auto long_info = run(0xb0, 80);
    EXPECT_EQ(core::hex(sync::hkdf32(long_ikm, long_salt, {long_info})),
              "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c");
    // HKDF treats an absent salt as 32 zero bytes, and HMAC pads a short key with zeros, so an
    // empty salt gives the same result. With no info pieces, only the block counter is expanded.
    EXPECT_EQ(core::hex(sync::hkdf32(ikm, {}, {})), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
}

TEST(SyncKeys, FieldMacsPrefixEveryFieldWithItsLength) {
    const auto key = some_key(7);
    EXPECT_EQ(sync::hmac_fields(key, {}), core::hmac_sha256(key, {}));  // no fields: the empty message
    const sync::Span empty_field;
    const std::uint8_t four_zeros[4] = {0, 0, 0, 0};
    // One empty field still adds its four-byte length, so a list holding an empty field and a list
    // with no fields get different MACs.
    EXPECT_EQ(sync::hmac_fields(key, std::span(&empty_field, 1)), core::hmac_sha256(key, four_zeros));
    const std::string a = "ab";
    const std::string b = "c";
    const sync::Span fields[] = {core::as_bytes(a), core::as_bytes(b)};
    // Each length is four bytes, most significant first. Without them "ab","c" and "a","bc" would
    // both be MACed as "abc".
    const std::uint8_t message[] = {0, 0, 0, 2, 'a', 'b', 0, 0, 0, 1, 'c'};
    const auto tag = sync::hmac_fields(key, fields);
    EXPECT_EQ(tag, core::hmac_sha256(key, message));
    EXPECT_TRUE(sync::hmac_fields_verify(key, fields, tag));
    auto altered = tag;
    // Flips a single bit in the last byte, so a comparison that stopped short of the end would be
    // caught.
    altered[31] ^= 1;
    EXPECT_FALSE(sync::hmac_fields_verify(key, fields, altered));
    // The first 31 bytes are all correct here, so only the check of the tag's length can refuse
    // it.
    EXPECT_FALSE(sync::hmac_fields_verify(key, fields, sync::Span(tag).first(31)));
}

TEST(SyncKeys, AScopeChangesEveryNameButTheSealKey) {
    vault::Vault vault;
    // The derivations below need an installed data key; without one they throw "vault is locked".
    vault.install(some_key(1));
    const auto secret = some_key(2);
    const auto plain = sync::derive_group_key(vault, secret, std::nullopt);
    const auto scoped = sync::derive_group_key(vault, secret, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(plain.seal, scoped.seal);
    EXPECT_NE(plain.group, scoped.group);
    // Join is left out of this loop because its name must not change with the scope, as the end of
    // the test checks.
    for (const auto purpose : {sync::BoxPurpose::Group, sync::BoxPurpose::Content}) {
        EXPECT_NE(sync::folder_box_name(vault, plain, purpose), sync::folder_box_name(vault, scoped, purpose));
        EXPECT_NE(sync::relay_box_address(vault, plain, purpose).address,
                  sync::relay_box_address(vault, scoped, purpose).address);
    }
    const auto r1 = sync::derive_relay_key(vault, plain);
    const auto r2 = sync::derive_relay_key(vault, scoped);
    EXPECT_NE(r1.room, r2.room);
    EXPECT_NE(r1.note, r2.note);
    // Both calls use the same label and vault, so the difference can only come from the group keys
    // passed in.
    EXPECT_NE(sync::hkdf_derive32(vault, plain, "qel-sync/v1/peer"), sync::hkdf_derive32(vault, scoped, "qel-sync/v1/peer"));
    // The join names come from the data key alone.
    EXPECT_EQ(sync::folder_box_name(vault, plain, sync::BoxPurpose::Join),
              sync::folder_box_name(vault, scoped, sync::BoxPurpose::Join));
}

TEST(SyncKeys, NamesAreLowerHexOfTheirLengthAndBoxKeysFollowTheAddress) {
    vault::Vault vault;
    vault.install(some_key(3));
    const auto keys = sync::derive_group_key(vault, some_key(4), std::nullopt);
    const auto join = sync::derive_join_key(vault);
    const auto relay = sync::derive_relay_key(vault, keys);
    // A set drops duplicates, so its final size shows whether any two of the names collided.
    std::set<std::string> names;
    for (const std::string& name :
         {keys.group, join.group, relay.relay, relay.relay_content, sync::join_folder_box(vault), sync::join_relay_box(vault),
          sync::folder_box_name(vault, keys, sync::BoxPurpose::Group),
          sync::folder_box_name(vault, keys, sync::BoxPurpose::Content)}) {
        EXPECT_EQ(name.size(), 64u) << name;
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 8u);  // every label its own name
    // This one is 32 long, not 64, so it is checked apart from the hex names.
    EXPECT_EQ(sync::derive_lobby_key(vault, keys).size(), 32u);

    const auto group_box = sync::relay_box_address(vault, keys, sync::BoxPurpose::Group);
    const auto content_box = sync::relay_box_address(vault, keys, sync::BoxPurpose::Content);
    // The same address is reached by two routes, through the relay keys and through the box's
    // purpose, and both must agree.
    EXPECT_EQ(group_box.address, relay.relay);
    EXPECT_EQ(content_box.address, relay.relay_content);
    // Has to be an ASSERT, since the next line dereferences both optionals.
    ASSERT_TRUE(group_box.box_key && content_box.box_key);
    EXPECT_NE(*group_box.box_key, *content_box.box_key);
    EXPECT_EQ(sync::relay_box_address(vault, keys, sync::BoxPurpose::Join).box_key, std::nullopt);
}

TEST(SyncKeys, DeleteSecretsDependOnEveryInput) {
    const auto key = some_key(5);
    const auto base = sync::derive_del_key(key, "box", "dev", 1);
    EXPECT_EQ(base, sync::derive_del_key(key, "box", "dev", 1));
    EXPECT_NE(base, sync::derive_del_key(key, "box", "dev", 2));
    // Both pairs of strings run together as "boxdev", so plain concatenation would give the same
    // secret twice.
    EXPECT_NE(base, sync::derive_del_key(key, "bo", "xdev", 1));  // the zero byte keeps the fields apart
    EXPECT_NE(base, sync::derive_del_key(some_key(6), "box", "dev", 1));
}

TEST(SyncKeys, ALockedVaultFailsEveryDataKeyDerivation) {
    vault::Vault vault;
    // Default keys are enough, because the lock must be reported whatever the group keys hold.
    sync::SyncGroupKeys keys;
    EXPECT_EQ(error_of([&] { sync::derive_group_key(vault, some_key(1), std::nullopt); }), "vault is locked");
    EXPECT_EQ(error_of([&] { sync::derive_join_key(vault); }), "vault is locked");
    EXPECT_EQ(error_of([&] { sync::derive_relay_key(vault, keys); }), "vault is locked");
    EXPECT_EQ(error_of([&] { sync::join_folder_box(vault); }), "vault is locked");
}
