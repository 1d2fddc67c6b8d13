#pragma once
// The one table of what strict JSON text is: RFC 8259 as the JSON library reads it, with the
// limits the library leaves to its callers (nesting, repeated keys, NUL bytes). Every strict
// reader answers from here, so that none takes a text another refuses: the two that keep a
// tokenizer of their own for speed (core/json_check, which passes text on unread, and sync's
// canonical text, the road of every content hash) take each rule of the text from it, the two
// on the library's parser (core/json_strict, sync's record reader) the limits.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace ovik::core {

// Nesting: at most this many levels of arrays and objects, so that recursive code (copies,
// comparisons, dump()) can walk any tree read.
inline constexpr int kStrictJsonDepth = 128;

// Whether a container opened at `depth` levels (itself counted) goes past `max_depth`.
constexpr bool json_too_deep(std::size_t depth, int max_depth) {
    return max_depth < 0 || depth > static_cast<std::size_t>(max_depth);
}

// What a key repeated within one object does: refuse the document, or keep the later value as
// the library's own reader does (for stored text that earlier versions read that way).
enum class JsonRepeats { Refuse, LaterWins };

// A NUL byte is refused wherever it stands: in a string as a control character, elsewhere as no
// token (the library's reader would take it as the end of the text).
inline bool json_has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A byte order mark may open the text, as the library's reader allows (a check of text that is
// to stand inside another document refuses it).
inline constexpr std::string_view kJsonByteOrderMark = "\xEF\xBB\xBF";

constexpr bool json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

constexpr bool json_digit(char c) { return c >= '0' && c <= '9'; }

constexpr int json_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length of `true`, `false` or `null` at `p`, or 0 when none stands there.
inline std::size_t json_literal(const char* p, const char* end) {
    if (p == end) return 0;
    std::string_view word;
    switch (*p) {
        case 't': word = "true"; break;
        case 'f': word = "false"; break;
        case 'n': word = "null"; break;
        default: return 0;
    }
    if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return 0;
    return word.size();
}

// One escape, as read by json_escape_read.
struct JsonEscape {
    char letter = 0;         // the character after the backslash
    int unit = 0;            // with 'u': the first code unit
    bool lower_hex = false;  // with 'u': no upper-case hex digit in the first unit
};

// The escape at `p` (a backslash): past it, or nullptr when refused. Refused: a letter other than
// " \ / b f n r t u, \u without four hex digits, a low surrogate alone, a high one not followed
// by an escaped low one.
inline const char* json_escape_read(const char* p, const char* end, JsonEscape& out) {
    if (end - p < 2) return nullptr;
    out.letter = p[1];
    switch (p[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return p + 2;
        case 'u': break;
        default: return nullptr;
    }
    const auto unit_at = [end](const char* at, bool* lower) {
        if (end - at < 6 || at[0] != '\\' || at[1] != 'u') return -1;
        int v = 0;
        for (int i = 2; i < 6; ++i) {
            const int d = json_hex_digit(at[i]);
            if (d < 0) return -1;
            if (lower && at[i] >= 'A' && at[i] <= 'F') *lower = false;
            v = v * 16 + d;
        }
        return v;
    };
    out.lower_hex = true;
    out.unit = unit_at(p, &out.lower_hex);
    if (out.unit < 0 || (out.unit >= 0xDC00 && out.unit <= 0xDFFF)) return nullptr;
    p += 6;
    if (out.unit >= 0xD800 && out.unit <= 0xDBFF) {
        const int low = unit_at(p, nullptr);
        if (low < 0xDC00 || low > 0xDFFF) return nullptr;
        p += 6;
    }
    return p;
}

// The length (2 to 4) of the well-formed UTF-8 sequence at `p`, a byte from 0x80 up, or 0 when
// none starts there (overlong forms, surrogates and code points past U+10FFFF are not).
inline std::size_t json_utf8_length(const char* p, const char* end) {
    const auto b = [p](std::ptrdiff_t i) { return static_cast<unsigned char>(p[i]); };
    const auto c = b(0);
    std::ptrdiff_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (end - p < len || b(1) < lo || b(1) > hi) return 0;
    for (std::ptrdiff_t i = 2; i < len; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    return static_cast<std::size_t>(len);
}

// The number at `p`: past it, or nullptr when refused. `whole` learns whether it has neither
// fraction nor exponent. Refused: anything but RFC 8259's form (no '+', no leading zero, digits
// after '.' and after 'e'), and a value beyond the range of a double, which the library's reader
// refuses (an integer too long for 64 bits is read as one).
inline const char* json_number_read(const char* p, const char* end, bool& whole) {
    const char* const start = p;
    whole = true;
    if (p != end && *p == '-') ++p;
    if (p == end) return nullptr;
    long magnitude = 0;  // at least the decimal exponent of the value
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        const char* const first = p;
        while (p != end && json_digit(*p)) ++p;
        magnitude = p - first;
    } else {
        return nullptr;
    }
    if (p != end && *p == '.') {
        ++p;
        if (p == end || !json_digit(*p)) return nullptr;
        while (p != end && json_digit(*p)) ++p;
        whole = false;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool minus = false;
        if (p != end && (*p == '+' || *p == '-')) minus = *p++ == '-';
        if (p == end || !json_digit(*p)) return nullptr;
        long exp10 = 0;
        for (; p != end && json_digit(*p); ++p) exp10 = std::min(exp10 * 10 + (*p - '0'), 1'000'000L);
        magnitude += minus ? -exp10 : exp10;
        whole = false;
    }
    // Only a value this large can be beyond the range.
    if (magnitude > 308) {
        const std::string copy(start, p);
        if (!std::isfinite(std::strtod(copy.c_str(), nullptr))) return nullptr;
    }
    return p;
}

}  // namespace ovik::core
