/*
 * Works on bytes, not characters: a two-byte UTF-8 letter becomes two escapes.
 */
#include "core/percent_encode.hpp"

namespace ovik::core {

std::string url_percent_encode(std::string_view text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // Unsigned, so bytes from 0x80 up cannot give a negative index into `digits`.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
            c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // For "/" (0x2F) the halves are 2 and 15, giving "%2F".
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

}  // namespace ovik::core
