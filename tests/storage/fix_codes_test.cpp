// Settings fix codes: an Ed25519 signature over the payload text, the signature read leniently
// only as to surrounding white space.
#include "storage/fix_codes.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>

#include "core/base64.hpp"
#include "core/crypto.hpp"

namespace ovik::storage {
namespace {

// Generates a fresh Ed25519 key pair for the test, hands out its raw public half as base64url text
// and signs messages with the private half. The test signs one payload, then checks that the
// verifier accepts the code as issued and with white space around the signature, and refuses the
// altered forms. The same key must serve both for signing and for the public text passed to the
// verifier. The last checks use the verifier that takes no key argument, where this signer's valid
// code must fail.
struct Signer {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    Signer() {
        EVP_PKEY* k = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                       EVP_PKEY_CTX_free);
        EVP_PKEY_keygen_init(ctx.get());
        EVP_PKEY_keygen(ctx.get(), &k);
        key.reset(k);
    }
    std::string public_b64url() const {
        std::uint8_t raw[32];
        std::size_t n = sizeof raw;
        EVP_PKEY_get_raw_public_key(key.get(), raw, &n);
        return core::base64url_encode(std::span<const std::uint8_t>(raw, n));
    }
    std::string sign(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        std::uint8_t sig[64];
        std::size_t n = sizeof sig;
        EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
        return core::base64url_encode(std::span<const std::uint8_t>(sig, n));
    }
};

TEST(FixCodes, OnlyTheKeysSignatureOverTheExactPayloadVerifies) {
    const Signer signer;
    const std::string payload = core::base64url_encode(core::as_bytes(std::string(R"({"changes":[]})")));
    const std::string sig = signer.sign(payload);
    // An Ed25519 signature is 64 bytes, which is 86 base64url characters without padding.
    ASSERT_EQ(sig.size(), 86u);
    std::string altered = payload;
    // The swap picks a letter that differs from the one in place, so the payload really changes.
    altered[3] = altered[3] == 'A' ? 'B' : 'A';
    std::string plus = sig;
    plus[10] = '+';
    // The 43-character prefix is well-formed base64url for 32 bytes, so that case is refused for
    // its length, not its alphabet.
    const struct {
        const char* what;
        std::string payload, signature;
        bool ok;
    } cases[] = {
        {"the code", payload, sig, true},
        {"spaces around the signature", payload, "  " + sig + "\n", true},
        {"spaces around the payload", " " + payload, sig, false},
        {"a padded signature", payload, sig + "==", false},
        {"a '+' in the signature", payload, plus, false},
        {"an altered payload", altered, sig, false},
        {"a short signature", payload, sig.substr(0, 43), false},
        {"nothing", "", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(fix_verify_with(signer.public_b64url(), c.payload, c.signature), c.ok) << c.what;
    // The built-in key is not this one.
    EXPECT_FALSE(fix_verify(payload, sig));
    EXPECT_FALSE(fix_verify("", ""));
}

}  // namespace
}  // namespace ovik::storage
