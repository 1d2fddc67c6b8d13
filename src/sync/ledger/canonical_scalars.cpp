#include "sync/ledger/canonical_scalars.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace ovik::sync {

namespace {

constexpr std::array<bool, 256> kCanonEscaped = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

// Whether any of the eight bytes at `p` is below 0x20, '"' or '\\' (exact for "any"; which
// byte it is the caller finds by the table).
bool block_escapes(const char* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    std::uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t slash = w ^ (kOnes * '\\');
    const std::uint64_t found = ((w - kOnes * 0x20) | (quote - kOnes) | (slash - kOnes)) & ~w & kHigh;
    return found != 0;
}

void append_int(int v, std::string& out) {
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

void canonical_string(std::string_view s, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    const char* run = p;  // start of the bytes not yet copied
    while (p != end) {
        // Text runs long between escapes: eight bytes at a time while none needs one.
        while (end - p >= 8 && !block_escapes(p)) p += 8;
        const char* const stop = end - p >= 8 ? p + 8 : end;
        for (; p != stop; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if (!kCanonEscaped[c]) continue;
            out.append(run, p);
            run = p + 1;
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                default:
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xf]);
            }
        }
    }
    out.append(run, end);
    out.push_back('"');
}

void canonical_decimal(bool negative, std::string_view digits, int k, std::string& out) {
    if (negative) out.push_back('-');
    const int n = static_cast<int>(digits.size());
    if (k > 0 && k <= 16) {
        if (n <= k) {
            out += digits;
            out.append(static_cast<std::size_t>(k - n), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(k));
            out.push_back('.');
            out += digits.substr(static_cast<std::size_t>(k));
        }
    } else if (k > -5 && k <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-k), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out.push_back(k - 1 < 0 ? '-' : '+');
        append_int(k - 1 < 0 ? -(k - 1) : k - 1, out);
    }
}

void canonical_float(double x, std::string& out) {
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    if (x == 0) {
        out += std::signbit(x) ? "-0.0" : "0.0";
        return;
    }
    char buf[40];
    // Shortest round-trip form in scientific notation: "-d.ddde[+-]xx".
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t pos = sci[0] == '-' ? 1 : 0;
    const auto e_at = sci.find('e');
    char digits[24];
    std::size_t n = 0;
    for (std::size_t i = pos; i < e_at; ++i)
        if (sci[i] != '.') digits[n++] = sci[i];
    int exp10 = 0;
    const auto* exp_begin = sci.data() + e_at + 1;
    if (*exp_begin == '+') ++exp_begin;
    std::from_chars(exp_begin, sci.data() + sci.size(), exp10);
    canonical_decimal(pos == 1, {digits, n}, exp10 + 1, out);
}

}  // namespace ovik::sync
