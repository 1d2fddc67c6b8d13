#pragma once
// SHA-256 and the two constructions on it the back end uses (HMAC, HKDF), all on OpenSSL.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ovik::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
// The digest as 64 lower-case hexadecimal digits.
std::string bytes_sha256_hex(std::span<const std::uint8_t> bytes);

// SHA-256 of bytes given in pieces (a text hashed in the same pass that decrypts or seals it).
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::span<const std::uint8_t> bytes);
    // The digest of everything given, as 64 lower-case hexadecimal digits; call once.
    std::string final_hex();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// HKDF (extract and expand) with SHA-256; `length` at most 255 * 32 bytes, else ovik::Error.
std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                                      std::span<const std::uint8_t> info, std::size_t length);

}  // namespace ovik::core
