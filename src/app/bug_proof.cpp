/*
 * Searches by brute force for a nonce whose SHA-256 digest starts with enough zero bits.
 * bug_report_solve sets the limit on tries and turns an empty result into an error; proof_solve
 * runs the loop and has leading_zero_bits judge each digest.
 */
#include "app/bug_proof.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <memory>

#include "core/error.hpp"

namespace ovik::app {
namespace {

struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

}  // namespace

int leading_zero_bits(std::span<const std::uint8_t> digest) {
    int bits = 0;
    for (std::uint8_t b : digest) {
        if (b == 0) {
            bits += 8;
            continue;
        }
        // b is not zero here, which __builtin_clz requires. It counts in 32 bits, so 24 is taken
        // off for the byte: 00 1F gives 8 + 27 - 24 = 11.
        return bits + __builtin_clz(static_cast<unsigned>(b)) - 24;
    }
    return bits;
}

std::optional<std::uint64_t> proof_solve(const std::string& challenge, std::uint32_t bits, std::uint64_t max_tries) {
    if (bits > 32) return std::nullopt;
    Ctx prefix(EVP_MD_CTX_new()), work(EVP_MD_CTX_new());
    if (!prefix || !work || EVP_DigestInit_ex(prefix.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(prefix.get(), challenge.data(), challenge.size()) != 1 || EVP_DigestUpdate(prefix.get(), ":", 1) != 1)
        throw Error("SHA-256 is not available");
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    // The largest 64-bit number has 20 digits, so to_chars always fits.
    char digits[24];
    for (std::uint64_t nonce = 0; nonce < max_tries; ++nonce) {
        const auto end = std::to_chars(digits, digits + sizeof digits, nonce).ptr;
        unsigned int len = 0;
        if (EVP_MD_CTX_copy_ex(work.get(), prefix.get()) != 1 || EVP_DigestUpdate(work.get(), digits, end - digits) != 1 ||
            EVP_DigestFinal_ex(work.get(), digest, &len) != 1)
            throw Error("SHA-256 failed");
        if (leading_zero_bits({digest, len}) >= static_cast<int>(bits)) return nonce;
    }
    return std::nullopt;
}

std::string bug_report_solve(std::string challenge, std::uint32_t bits) {
    // The cap is 67,108,864 tries, so an unlucky or too hard challenge still ends.
    const auto nonce = proof_solve(challenge, bits, std::uint64_t{1} << 26);
    if (!nonce) throw Error("The bug report check could not be solved.");
    return std::to_string(*nonce);
}

}  // namespace ovik::app
