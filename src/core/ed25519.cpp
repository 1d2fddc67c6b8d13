/*
 * Signs, verifies and checks public keys with OpenSSL, keeping no state between calls. Both seed
 * functions rebuild the private key from the 32-byte seed each time and throw when OpenSSL
 * refuses. The two checking functions answer false instead, whether the input is bad or the
 * library fails. The point check works on the curve equation itself, with big numbers modulo p.
 */
#include "core/ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "core/error.hpp"

namespace ovik::core {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PKey signing_key(const std::array<std::uint8_t, 32>& seed) {
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
    if (!key) throw Error("a damaged signing key");
    return key;
}

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

}  // namespace

std::array<std::uint8_t, 32> ed25519_public(const std::array<std::uint8_t, 32>& seed) {
    const PKey key = signing_key(seed);
    std::array<std::uint8_t, 32> out{};
    std::size_t len = out.size();
    // `len` goes in as the buffer's room and comes back as the bytes written, so a short result is
    // caught too.
    if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size())
        throw Error("a damaged signing key");
    return out;
}

Ed25519Signature ed25519_sign(const std::array<std::uint8_t, 32>& seed, std::span<const std::uint8_t> message) {
    const PKey key = signing_key(seed);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Ed25519Signature out{};
    std::size_t len = out.size();
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL then takes the
    // message only in one call, not in pieces.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), out.data(), &len, message.data(), message.size()) != 1 || len != out.size())
        throw Error("a damaged signing key");
    return out;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
    if (signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// y below p and x² = (y² − 1) / (d·y² + 1) a square, x = 0 only with the sign bit clear.
bool ed25519_point_valid(const std::array<std::uint8_t, 32>& key) {
    std::array<std::uint8_t, 32> y_bytes = key;
    const bool sign = (y_bytes[31] & 0x80) != 0;
    // The top bit of the last byte is the sign of x, and the other 255 bits are y; left in place,
    // it would add 2^255 to y.
    y_bytes[31] &= 0x7f;
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    if (!ctx) return false;
    Bn p(BN_new()), d(BN_new()), y(BN_new()), t(BN_new()), u(BN_new()), v(BN_new()), x2(BN_new()), e(BN_new()), one(BN_new());
    for (const Bn* b : {&p, &d, &y, &t, &u, &v, &x2, &e, &one})
        if (!*b) return false;
    BN_one(one.get());
    // p = 2^255 − 19, built from a fresh BIGNUM, which starts at zero.
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    // The key stores y lowest byte first, while BN_bin2bn reads the highest first.
    std::reverse(y_bytes.begin(), y_bytes.end());
    BN_bin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get());
    // Without this, y = p would pass as a second spelling of y = 0.
    if (BN_cmp(y.get(), p.get()) >= 0) return false;
    // d = −121665 / 121666
    BN_set_word(t.get(), 121666);
    if (!BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get())) return false;
    BN_set_word(t.get(), 121665);
    BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
    // Subtracting from p negates d modulo p.
    BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
    // From here t holds y², u = y² − 1 and v = d·y² + 1; t is then reused for the inverse of v.
    BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
    BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());
    BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
    if (!BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get())) return false;
    BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get());
    // x is zero just when y is 1 or p − 1. Zero has no negative twin, so y = 1 with the sign bit
    // set is refused.
    if (BN_is_zero(x2.get())) return !sign;
    // Euler's criterion: x² is a square when x²^((p−1)/2) = 1.
    BN_sub(e.get(), p.get(), one.get());
    // p − 1 is even, so the shift halves it exactly.
    BN_rshift1(e.get(), e.get());
    BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
    return BN_is_one(t.get());
}

}  // namespace ovik::core
