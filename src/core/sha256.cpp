#include "core/sha256.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/error.hpp"
#include "core/hex.hpp"

namespace ovik::core {
namespace {

// These calls fail only when the library itself is broken (no default provider); going on
// with a wrong digest or key would be worse than stopping.
[[noreturn]] void crypto_broken(const char* what) {
    std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
    std::abort();
}

// OpenSSL reads a null key pointer as "no key given" (and fails), while an empty key is a
// valid HMAC/HKDF key; an empty span is passed with a non-null pointer instead.
const std::uint8_t kNoBytes[1] = {0};

unsigned char* uc(std::span<const std::uint8_t> s) {
    // OSSL_PARAM takes non-const pointers but only reads them.
    return const_cast<unsigned char*>(s.empty() ? kNoBytes : s.data());
}

// Fetched once for the process: the implicit fetch of EVP_sha256() on every call costs more
// than hashing a short text, and the ledger hashes one per card on every scan.
const EVP_MD* sha256_md() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md) crypto_broken("SHA-256");
    return md;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    // One context per thread, reset by each init, instead of one allocated per call.
    thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    Sha256Digest out;
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size())
        crypto_broken("SHA-256");
    return out;
}

std::string bytes_sha256_hex(std::span<const std::uint8_t> bytes) { return hex(sha256(bytes)); }

struct Sha256Stream::Ctx {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Ctx>()) {
    if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) != 1) crypto_broken("SHA-256");
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size()) != 1) crypto_broken("SHA-256");
}

std::string Sha256Stream::final_hex() {
    Sha256Digest out;
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &len) != 1 || len != out.size()) crypto_broken("SHA-256");
    return hex(out);
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    Sha256Digest out;
    std::size_t len = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, uc(key), key.size(), uc(data), data.size(),
                  out.data(), out.size(), &len) == nullptr ||
        len != out.size())
        crypto_broken("HMAC-SHA256");
    return out;
}

std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                                      std::span<const std::uint8_t> info, std::size_t length) {
    if (length > 255 * 32) throw Error("hkdf output too long");
    std::vector<std::uint8_t> out(length);
    if (length == 0) return out;
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
    if (!kdf) crypto_broken("HKDF");
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
    if (!ctx) crypto_broken("HKDF");
    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, uc(ikm), ikm.size());
    // An absent salt is HashLen zero bytes, which is what HMAC makes of an empty key anyway.
    if (!salt.empty()) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, uc(salt), salt.size());
    if (!info.empty()) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, uc(info), info.size());
    params[n] = OSSL_PARAM_construct_end();
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) crypto_broken("HKDF");
    return out;
}

}  // namespace ovik::core
