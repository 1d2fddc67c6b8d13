#pragma once
// The fingerprint guests and phones pin: SHA-256 of the certificate's DER body.
#include <string>
#include <string_view>

namespace ovik::core {

// The PEM text's lines that do not begin with "-----", joined and decoded as standard base64;
// the SHA-256 of those bytes as upper-case hexadecimal pairs joined by ":" (95 characters).
// A body that does not decode gives the digest of no bytes. Never fails.
std::string cert_fingerprint(std::string_view pem);

}  // namespace ovik::core
