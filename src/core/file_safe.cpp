#include "core/file_safe.hpp"

namespace ovik::core {
namespace {

bool kept(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// Length of the well-formed UTF-8 sequence at the start of `s` (s not empty), or 1.
std::size_t sequence_length(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        n = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        n = 3;
        if (b0 == 0xe0) lo = 0xa0;  // no overlong forms
        if (b0 == 0xed) hi = 0x9f;  // no surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        n = 4;
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
    } else {
        return 1;
    }
    if (s.size() < n) return 1;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 < lo || b1 > hi) return 1;
    for (std::size_t i = 2; i < n; ++i)
        if (!continuation(static_cast<unsigned char>(s[i]))) return 1;
    return n;
}

}  // namespace

void file_safe_push(std::string_view text, std::string& out) {
    out.reserve(out.size() + text.size());
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text[0]);
        if (c < 0x80) {
            out.push_back(kept(c) ? static_cast<char>(c) : '_');
            text.remove_prefix(1);
        } else {
            out.push_back('_');
            text.remove_prefix(sequence_length(text));
        }
    }
}

}  // namespace ovik::core
