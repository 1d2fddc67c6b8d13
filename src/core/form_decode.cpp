/*
 * Decodes form text in one pass; decoded bytes are not scanned again, so "%2B" yields a plus sign,
 * not a space.
 */
#include "core/form_decode.hpp"

#include "core/hex.hpp"

namespace ovik::core {

std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The bound keeps both digits inside the text: "%41" decodes to "A", while a final "%4"
        // stays as written.
        const int hi = c == '%' && i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
        const int lo = hi >= 0 ? hex_digit_value(text[i + 2]) : -1;
        if (c == '+') {
            out += ' ';
        } else if (lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace ovik::core
