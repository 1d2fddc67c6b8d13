/*
 * Hashes a PIN with a fresh random salt and checks a PIN against such a string; the salt and costs
 * travel inside the string, so nothing else needs storing.
 */
#include "remote/serving/pin_hash.hpp"

#include <argon2.h>

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "core/random.hpp"

namespace ovik::remote {

std::string pin_hash_make(const std::string& pin) {
    constexpr std::uint32_t t = 2, m = 19456, p = 1, salt_len = 16, out_len = 32;
    std::uint8_t salt[salt_len];
    core::random_bytes(salt);
    std::vector<char> encoded(argon2_encodedlen(t, m, p, salt_len, out_len, Argon2_id) + 1);
    const int rc = argon2id_hash_encoded(t, m, p, pin.data(), pin.size(), salt, salt_len, out_len, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) throw Error(argon2_error_message(rc));
    return std::string(encoded.data());
}

bool pin_hash_verify(const std::string& phc, const std::string& pin) {
    argon2_type type;
    // argon2_verify must be told the variant, so it is read from the prefix. Any other prefix, or
    // an empty string, counts as a mismatch.
    if (phc.starts_with("$argon2id$")) type = Argon2_id;
    else if (phc.starts_with("$argon2i$")) type = Argon2_i;
    else if (phc.starts_with("$argon2d$")) type = Argon2_d;
    else return false;
    return argon2_verify(phc.c_str(), pin.data(), pin.size(), type) == ARGON2_OK;
}

}  // namespace ovik::remote
