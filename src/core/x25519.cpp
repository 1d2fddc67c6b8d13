/*
 * Loads raw keys into OpenSSL objects and derives a public key or a shared secret from them. Both
 * functions load the secret first, so a refused secret is reported before the peer's key is looked
 * at. The smart pointers free the OpenSSL objects when an error is thrown as well.
 */
#include "core/x25519.hpp"

#include <memory>

#include <openssl/evp.h>

#include "core/error.hpp"

namespace ovik::core {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

constexpr const char* kDamaged = "a damaged device key";
constexpr const char* kNotValid = "a device key is not valid";

PKey private_key(const Key& secret) {
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()), EVP_PKEY_free);
    if (!key) throw Error(kDamaged);
    return key;
}

}  // namespace

Key x25519_public(const Key& secret) {
    const PKey key = private_key(secret);
    Key out{};
    std::size_t len = out.size();
    // `len` goes in as the room available and comes back as the bytes written, so a result of
    // another length is refused too.
    if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) throw Error(kDamaged);
    return out;
}

Key x25519_agree(const Key& secret, std::span<const std::uint8_t> peer_public) {
    const PKey own = private_key(secret);
    if (peer_public.empty()) throw Error(kNotValid);
    PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()),
              EVP_PKEY_free);
    if (!peer) throw Error(kNotValid);
    PKeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr), EVP_PKEY_CTX_free);
    Key out{};
    std::size_t len = out.size();
    // OpenSSL refuses an all-zero shared secret (a low-order peer key) in the derive step.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
        // The derive may already have written secret bytes when a later check fails, so they are
        // cleared before the throw.
        wipe(out);
        throw Error(kNotValid);
    }
    return out;
}

}  // namespace ovik::core
