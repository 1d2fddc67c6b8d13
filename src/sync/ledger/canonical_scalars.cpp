/*
 * Writes strings and floats in their one canonical spelling. A float is split into its shortest
 * digits and a decimal exponent; canonical_decimal alone then chooses between plain and exponent
 * notation, so a caller that already has the digits gets the same text.
 */
#include "sync/ledger/canonical_scalars.hpp"

#include <charconv>
#include <cmath>

#include "core/json_escape.hpp"

namespace ovik::sync {

namespace {

void append_int(int v, std::string& out) {
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

void canonical_string(std::string_view s, std::string& out) { core::json_quote_append(out, s); }

void canonical_decimal(bool negative, std::string_view digits, int k, std::string& out) {
    if (negative) out.push_back('-');
    const int n = static_cast<int>(digits.size());
    // Digits "15" with k = 3 give 150.0, and "12345" with k = 3 give 123.45; the point is written
    // either way, which keeps the number a float when read back.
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
        // The exponent is not padded: "15" with k = 20 gives 1.5e+19, and "1" with k = -5 gives
        // 1e-6.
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
    // from_chars accepts a minus but no plus; with the plus left in, exp10 would stay 0 and
    // 1.5e+03 would come out as 1.5.
    if (*exp_begin == '+') ++exp_begin;
    std::from_chars(exp_begin, sci.data() + sci.size(), exp10);
    // For 1500 the digits are 15 and the exponent 3; moving the point before the first digit adds
    // one, so k = 4 and the text is 1500.0.
    canonical_decimal(pos == 1, {digits, n}, exp10 + 1, out);
}

}  // namespace ovik::sync
