/*
 * Seals and opens messages with OpenSSL's AES-256-GCM in one pass, each call on its own cipher
 * context, so calls share no state. Sealing appends ciphertext and tag to the caller's buffer;
 * opening takes that same layout and hands back plaintext only once the tag has matched. Sealing
 * reports failure by throwing, opening by returning nothing.
 */
#include "core/aead.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include <openssl/evp.h>

#include "core/error.hpp"

namespace ovik::core {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

constexpr const char* kSealFailed = "encryption failed";
// OpenSSL takes these lengths as int, so larger inputs are refused before the casts.
constexpr std::size_t kIntMax = static_cast<std::size_t>(std::numeric_limits<int>::max());

}  // namespace

void gcm_seal(const Key& key, const GcmNonce& nonce, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> plaintext, Bytes& out) {
    if (aad.size() > kIntMax || plaintext.size() > kIntMax) throw Error(kSealFailed);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr) != 1 ||
        (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1))
        throw Error(kSealFailed);
    // With 10 bytes already in `out` and 5 to seal, it grows to 31: ciphertext at 10, tag at 15.
    // Growing may reallocate, so `plaintext` must not point into `out`.
    const std::size_t at = out.size();
    out.resize(at + plaintext.size() + kGcmTagSize);
    int written = 0;
    int tail = 0;
    if ((!plaintext.empty() &&
         EVP_EncryptUpdate(ctx.get(), out.data() + at, &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + at + written, &tail) != 1 ||
        static_cast<std::size_t>(written) + static_cast<std::size_t>(tail) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kGcmTagSize, out.data() + at + plaintext.size()) != 1) {
        wipe(out.data() + at, out.size() - at);
        out.resize(at);
        throw Error(kSealFailed);
    }
}

std::optional<Bytes> gcm_open(const Key& key, const GcmNonce& nonce, std::span<const std::uint8_t> aad,
                              std::span<const std::uint8_t> sealed) {
    // Exactly 16 bytes is a sealed empty message: if its tag matches, it opens to an empty value,
    // not to nothing.
    if (sealed.size() < kGcmTagSize || aad.size() > kIntMax || sealed.size() > kIntMax) return std::nullopt;
    const std::size_t n = sealed.size() - kGcmTagSize;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr) != 1 ||
        (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1))
        return std::nullopt;
    Bytes out(n);
    int written = 0;
    int tail = 0;
    std::uint8_t tag[kGcmTagSize];
    std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag);
    // The tag must be set before the final call, which checks it; until then `out` holds unproven
    // plaintext, hence the wipe on failure.
    const bool ok =
        (n == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &written, sealed.data(), static_cast<int>(n)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kGcmTagSize, tag) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &tail) == 1 &&
        static_cast<std::size_t>(written) + static_cast<std::size_t>(tail) == n;
    if (!ok) {
        wipe(out);
        return std::nullopt;
    }
    return out;
}

}  // namespace ovik::core
