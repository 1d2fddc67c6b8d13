/*
 * Rewrites text for use in file names, one output byte per input character, so the result never
 * outgrows the input.
 */
#include "core/file_safe.hpp"

#include "core/utf8.hpp"

namespace ovik::core {
namespace {

bool kept(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

void file_safe_push(std::string_view text, std::string& out) {
    out.reserve(out.size() + text.size());
    while (!text.empty()) {
        // Without the unsigned cast, bytes from 0x80 up could be negative and pass for ASCII.
        const auto c = static_cast<unsigned char>(text[0]);
        if (c < 0x80) {
            out.push_back(kept(c) ? static_cast<char>(c) : '_');
            text.remove_prefix(1);
        } else {
            out.push_back('_');
            const std::size_t n = utf8_sequence_length(text, 0);
            // Length 0 still advances one byte, or the loop would never end.
            text.remove_prefix(n == 0 ? 1 : n);
        }
    }
}

}  // namespace ovik::core
