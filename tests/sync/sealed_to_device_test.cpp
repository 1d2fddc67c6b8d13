// A secret sealed to one device: the blob's layout, who can open it, and what each fault of
// the blob, the keys or the associated data answers.
#include <gtest/gtest.h>

#include "core/aead.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "core/x25519.hpp"
#include "support/error_of.hpp"
#include "sync/control/sealed_to_device.hpp"

using namespace ovik;
using ovik::test::error_of;

namespace {

// The public key is derived from the random secret, so the two halves match. Each call makes a new
// pair, which lets a test have unrelated senders, recipients and outsiders.
sync::DeviceKeyPair seal_pair_new() {
    sync::DeviceKeyPair p;
    core::random_bytes(p.secret);
    p.public_key = core::x25519_public(p.secret);
    return p;
}

core::Bytes seal_bytes(const std::string& text) { return core::Bytes(text.begin(), text.end()); }

void seal_put(core::Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// A blob made by hand from the layout, with the salt's public keys in the order given.
core::Bytes blob_by_hand(const sync::DeviceKeyPair& sender, const core::Key& recipient, bool recipient_before_sender,
                         const core::Bytes& aad, const core::Bytes& plain) {
    // The ephemeral pair exists for this one blob. Its public half is written into the blob, since
    // the recipient needs it to repeat the first agreement.
    const auto e = seal_pair_new();
    core::Bytes ikm, salt;
    // The key material is two agreements joined in a fixed order, ephemeral with recipient and
    // then sender with recipient. The second ties the blob to its sender: another sender's public
    // key gives the opener a different value and so a different key.
    seal_put(ikm, core::x25519_agree(e.secret, recipient));
    seal_put(ikm, core::x25519_agree(sender.secret, recipient));
    seal_put(salt, e.public_key);
    // The flag swaps just these two parts of the salt. Everything else stays as the layout wants
    // it, so a refusal can be put down to the salt's order.
    seal_put(salt, recipient_before_sender ? recipient : sender.public_key);
    seal_put(salt, recipient_before_sender ? sender.public_key : recipient);
    const auto okm = core::hkdf_sha256(ikm, salt, core::as_bytes("qel-sync/v1/seal-to"), 32);
    core::Key key{};
    std::copy(okm.begin(), okm.end(), key.begin());
    core::GcmNonce nonce{};
    core::random_bytes(nonce);
    // The magic and ephemeral key fill bytes 0 to 36 and the nonce 36 to 48. gcm_seal then appends
    // the ciphertext and its tag to the same buffer.
    core::Bytes out = seal_bytes("RST1");
    seal_put(out, e.public_key);
    seal_put(out, nonce);
    core::gcm_seal(key, nonce, aad, plain, out);
    return out;
}

}  // namespace

TEST(SealedToDevice, OnlyTheRecipientOpensWithTheSenderAndTheSameAssociatedData) {
    const auto sender = seal_pair_new();
    const auto recipient = seal_pair_new();
    const auto other = seal_pair_new();
    const auto aad = seal_bytes("qel-sync/v1/grant|a|b");
    const auto secret = seal_bytes("the group key");

    const auto empty = sync::seal_to_device(sender, recipient.public_key, aad, {});
    // An empty secret still costs 4 magic + 32 key + 12 nonce + 16 tag = 64 bytes, the shortest
    // blob that can open.
    EXPECT_EQ(empty.size(), 64u);
    EXPECT_TRUE(sync::open_sealed_to_device(recipient, sender.public_key, aad, empty).empty());

    const auto blob = sync::seal_to_device(sender, recipient.public_key, aad, secret);
    ASSERT_EQ(blob.size(), 64u + secret.size());
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "RST1");
    EXPECT_EQ(sync::open_sealed_to_device(recipient, sender.public_key, aad, blob), secret);

    // Sealing the same input twice must share nothing after the magic. The slices are the
    // ephemeral key, the nonce, and the 13 ciphertext bytes with the first 3 of the tag.
    const auto again = sync::seal_to_device(sender, recipient.public_key, aad, secret);
    for (const auto& [from, to] : {std::pair{4, 36}, {36, 48}, {48, 64}})
        EXPECT_FALSE(std::equal(blob.begin() + from, blob.begin() + to, again.begin() + from)) << "bytes " << from;

    auto flipped = blob;
    // The blob is 64 + 13 = 77 bytes, so 70 % 77 is index 70, inside the tag at 61 to 77.
    flipped[70 % flipped.size()] ^= 1;
    auto short_blob = empty;
    short_blob.pop_back();
    // Built from the 64-byte blob, so its length passes and the magic alone is at fault.
    auto wrong_magic = empty;
    wrong_magic[3] = '2';
    struct Case {
        const char* what;
        const sync::DeviceKeyPair& own;
        const core::Key& sender_public;
        core::Bytes aad;
        core::Bytes blob;
        std::string error;
    };
    // Faults of shape answer "for a device". A wrong key, wrong associated data or an altered byte
    // all answer "for this device", without telling which it was.
    const Case cases[] = {
        {"63 bytes", recipient, sender.public_key, aad, short_blob, "not sealed for a device"},
        {"another magic", recipient, sender.public_key, aad, wrong_magic, "not sealed for a device"},
        {"another recipient", other, sender.public_key, aad, blob, "not sealed for this device"},
        {"another sender", recipient, other.public_key, aad, blob, "not sealed for this device"},
        {"other associated data", recipient, sender.public_key, seal_bytes("qel-sync/v1/grant|a|c"), blob,
         "not sealed for this device"},
        {"an altered byte", recipient, sender.public_key, aad, flipped, "not sealed for this device"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { sync::open_sealed_to_device(c.own, c.sender_public, c.aad, c.blob); }), c.error) << c.what;
    }
    // The blob is good here, so the answer comes from the 31-byte key, one byte short.
    EXPECT_EQ(error_of([&] { sync::open_sealed_to_device(recipient, std::span(sender.public_key).first(31), aad, blob); }),
              "a device key is not valid");
}

TEST(SealedToDevice, TheSaltTakesEphemeralSenderRecipientInThatOrder) {
    const auto sender = seal_pair_new();
    const auto recipient = seal_pair_new();
    const auto aad = seal_bytes("ad");
    const auto plain = seal_bytes("secret");
    // This must open first: it proves the hand-made blob right in every other part, so the refusal
    // below is about the order.
    EXPECT_EQ(sync::open_sealed_to_device(recipient, sender.public_key, aad,
                                          blob_by_hand(sender, recipient.public_key, false, aad, plain)),
              plain);
    EXPECT_EQ(error_of([&] {
                  sync::open_sealed_to_device(recipient, sender.public_key, aad,
                                              blob_by_hand(sender, recipient.public_key, true, aad, plain));
              }),
              "not sealed for this device");
}
