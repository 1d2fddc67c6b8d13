// X25519, Ed25519 and AES-256-GCM with associated data against their published vectors, and
// the refusals each promises.
#include <gtest/gtest.h>

#include "core/aead.hpp"
#include "core/ed25519.hpp"
#include "core/hex.hpp"
#include "core/x25519.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using ovik::test::error_of;

namespace {

// The text must be exactly 64 hex digits, the 32 bytes of a key, because the copy takes its length
// from the text. Text that is not hex makes value() throw.
core::Key key_hex(const std::string& text) {
    const auto bytes = core::hex_decode(text).value();
    core::Key key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

}  // namespace

TEST(X25519, AgreesOnTheVectorsOfItsRfc) {
    const auto alice = key_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
    const auto bob = key_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const auto alice_pub = core::x25519_public(alice);
    const auto bob_pub = core::x25519_public(bob);
    EXPECT_EQ(core::hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(core::hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Each side combines its own secret with the other's public key, and both must reach the same
    // 32 bytes.
    EXPECT_EQ(core::hex(core::x25519_agree(alice, bob_pub)), shared);
    EXPECT_EQ(core::hex(core::x25519_agree(bob, alice_pub)), shared);
}

TEST(X25519, RefusesPublicKeysThatAreNotKeys) {
    const auto secret = key_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
    const core::Bytes empty;
    const core::Bytes short_key(31, 9);
    const core::Bytes zero(32, 0);  // low order: the agreement gives all zeros
    // The sizes 0, 31 and 32 are printed on a failure and tell the cases apart. The last has the
    // right length, so a length check alone would not refuse it.
    for (const auto* peer : {&empty, &short_key, &zero})
        EXPECT_EQ(error_of([&] { core::x25519_agree(secret, *peer); }), "a device key is not valid") << peer->size();
}

TEST(Ed25519, SignsTheFirstVectorOfItsRfcAndVerifiesIt) {
    const auto seed = key_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const auto pub = core::ed25519_public(seed);
    EXPECT_EQ(core::hex(pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // Ed25519 signing takes no random input, so the signature of the empty message can be compared
    // byte for byte.
    const auto sig = core::ed25519_sign(seed, {});
    EXPECT_EQ(core::hex(sig),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
              "d25bf5f0595bbe24655141438e7a100b");
    EXPECT_TRUE(core::ed25519_verify(pub, sig, {}));
    const std::uint8_t other[1] = {'x'};
    // The signature covers the empty message, so even one added byte has to fail.
    EXPECT_FALSE(core::ed25519_verify(pub, sig, other));
}

TEST(AesGcm, MatchesTheReferenceVectorsAndBindsItsAssociatedData) {
    const core::Key zero{};
    const core::GcmNonce nonce{};
    core::Bytes sealed;
    core::gcm_seal(zero, nonce, {}, {}, sealed);
    EXPECT_EQ(core::hex(sealed), "530f8afbc74536b9a963b4f1c4cb738b");  // empty plaintext: the tag alone
    // Emptied so that the next comparison covers the second seal alone.
    sealed.clear();
    const core::Bytes block(16, 0);
    core::gcm_seal(zero, nonce, {}, block, sealed);
    // Sixteen bytes of ciphertext, as long as the plaintext, are followed by the 16-byte tag, 32
    // bytes in all.
    EXPECT_EQ(core::hex(sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

    const std::uint8_t aad[3] = {1, 2, 3};
    // Differs from `aad` in its last byte only. Associated data is authenticated but not part of
    // the sealed bytes, so the opener has to bring the same data itself.
    const std::uint8_t moved[3] = {1, 2, 4};
    core::Bytes with_aad;
    core::gcm_seal(zero, nonce, aad, block, with_aad);
    EXPECT_EQ(core::gcm_open(zero, nonce, aad, with_aad), block);
    EXPECT_EQ(core::gcm_open(zero, nonce, moved, with_aad), std::nullopt);
    for (std::size_t at : {std::size_t{0}, with_aad.size() - 1}) {  // ciphertext, tag
        // A new copy each round keeps it to one flipped bit at a time: first in byte 0, then in
        // byte 31, the end of the tag.
        core::Bytes altered = with_aad;
        altered[at] ^= 1;
        EXPECT_EQ(core::gcm_open(zero, nonce, aad, altered), std::nullopt) << at;
    }
    // With 15 bytes there is no room for the 16-byte tag, so the answer must be a refusal and not
    // a read past the input.
    EXPECT_EQ(core::gcm_open(zero, nonce, aad, core::Bytes(15, 0)), std::nullopt);  // shorter than a tag
}
