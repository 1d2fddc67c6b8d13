#pragma once
// The body of a request the page hands over as base64: standard alphabet, canonical '='
// padding required. A text that does not decode is refused with the decoder's account of the
// first fault, as the page shows it.
#include <string>
#include <string_view>

namespace ovik::models {

// The decoded bytes; throws ovik::Error with "Invalid symbol {byte}, offset {n}.",
// "Invalid input length: {n}", "Invalid last symbol {byte}, offset {n}." or "Invalid padding".
std::string decode_body_b64(std::string_view text);

}  // namespace ovik::models
