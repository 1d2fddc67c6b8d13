#pragma once
// The desktop PIN's hash: Argon2id v19, m=19456 KiB, t=2, p=1, 32-byte output, 16-byte
// random salt, as a PHC string ("$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>").
#include <string>

namespace ovik::remote {

// Throws ovik::Error with the hash function's text.
std::string pin_hash_make(const std::string& pin);
// Checks the PIN with the variant, version, parameters and salt the string names; a string
// that does not parse is a wrong PIN. Constant-time comparison (libargon2's).
bool pin_hash_verify(const std::string& phc, const std::string& pin);

}  // namespace ovik::remote
