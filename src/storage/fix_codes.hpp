#pragma once
// Settings fix codes: whether a code's signature is the fix-code key's over its payload. A
// verified code permits only that the page shows it for review; the content is checked there.
#include <string>
#include <string_view>

namespace ovik::storage {

// `signature` is trimmed of white space and read as unpadded base64url; the payload's bytes are
// verified exactly as given. Never fails: any problem answers false.
bool fix_verify_with(std::string_view public_key_b64url, std::string_view payload, std::string_view signature);

// The command, with the built-in key.
bool fix_verify(std::string payload, std::string signature);

}  // namespace ovik::storage
