#pragma once
// Decoding of one form-encoded (application/x-www-form-urlencoded) name or value, leniently:
// "+" is a space, a well-formed "%XX" its byte, and anything else, a stray "%" included, stays
// as it is. The bytes are not checked for UTF-8.
#include <string>
#include <string_view>

namespace ovik::core {

std::string form_decode(std::string_view text);

}  // namespace ovik::core
