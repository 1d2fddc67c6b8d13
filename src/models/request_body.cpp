/*
 * Copies the decoder's bytes into a string; its error on bad input passes through unchanged.
 */
#include "models/request_body.hpp"

#include "core/base64.hpp"

namespace ovik::models {

std::string decode_body_b64(std::string_view text) {
    const auto bytes = core::base64_decode_checked(text);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace ovik::models
