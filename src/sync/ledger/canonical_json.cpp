#include "sync/ledger/canonical_json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "core/hex.hpp"
#include "core/json_strict.hpp"
#include "core/sha256.hpp"

namespace ovik::sync {

namespace {

// nlohmann::json keeps object members in a std::map over std::string, whose order is the
// byte order of the names (char_traits<char> compares as unsigned char): walking it in order
// is the sort the canonical form asks for.
static_assert(std::is_same_v<nlohmann::json::object_t::key_compare, std::less<>> ||
              std::is_same_v<nlohmann::json::object_t::key_compare, std::less<std::string>>);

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

void canon_string(std::string_view s, std::string& out) {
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

template <class Int>
void canon_int(Int v, std::string& out) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// The shortest digits that read back to `x`, placed by the decimal exponent k
// (10^(k-1) <= |x| < 10^k).
void canon_float(double x, std::string& out) {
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
    std::size_t pos = 0;
    if (sci[0] == '-') {
        out.push_back('-');
        pos = 1;
    }
    const auto e_at = sci.find('e');
    std::string digits;
    for (std::size_t i = pos; i < e_at; ++i)
        if (sci[i] != '.') digits.push_back(sci[i]);
    int exp10 = 0;
    const auto* exp_begin = sci.data() + e_at + 1;
    if (*exp_begin == '+') ++exp_begin;
    std::from_chars(exp_begin, sci.data() + sci.size(), exp10);
    const int k = exp10 + 1;
    const int n = static_cast<int>(digits.size());
    if (k > 0 && k <= 16) {
        if (n <= k) {
            out += digits;
            out.append(static_cast<std::size_t>(k - n), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(k));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(k));
        }
    } else if (k > -5 && k <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-k), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(k - 1 < 0 ? '-' : '+');
        canon_int(k - 1 < 0 ? -(k - 1) : k - 1, out);
    }
}

// The text grows in `out`; with a hash attached, every full chunk goes into the hash while it
// is still in cache and the buffer starts again, so a large document is never held whole.
struct CanonSink {
    std::string out;
    core::Sha256Stream* sha = nullptr;
    static constexpr std::size_t kChunk = 64 * 1024;
    void maybe_flush() {
        if (!sha || out.size() < kChunk) return;
        sha->update({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
        out.clear();
    }
};

void canon_value(const nlohmann::json& value, CanonSink& sink) {
    using T = nlohmann::json::value_t;
    std::string& out = sink.out;
    switch (value.type()) {
        case T::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [name, member] : value.get_ref<const nlohmann::json::object_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                canon_string(name, out);
                out.push_back(':');
                canon_value(member, sink);
                sink.maybe_flush();
            }
            sink.out.push_back('}');
            return;
        }
        case T::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
                if (!first) sink.out.push_back(',');
                first = false;
                canon_value(element, sink);
                sink.maybe_flush();
            }
            sink.out.push_back(']');
            return;
        }
        case T::string: canon_string(value.get_ref<const std::string&>(), out); return;
        case T::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case T::number_unsigned: canon_int(value.get<std::uint64_t>(), out); return;
        case T::number_integer: canon_int(value.get<std::int64_t>(), out); return;
        case T::number_float: canon_float(value.get<double>(), out); return;
        case T::binary:  // never read from text; nothing a device could agree on
        case T::null:
        case T::discarded: out += "null"; return;
    }
}

}  // namespace

void canonical_json(const nlohmann::json& value, std::string& out) {
    CanonSink sink;
    sink.out = std::move(out);
    canon_value(value, sink);
    out = std::move(sink.out);
}

std::string canonical_json(const nlohmann::json& value) {
    std::string out;
    canonical_json(value, out);
    return out;
}

std::string content_hash(const nlohmann::json& value) {
    core::Sha256Stream sha;
    CanonSink sink;
    sink.sha = &sha;
    sink.out.reserve(CanonSink::kChunk * 2);
    canon_value(value, sink);
    sha.update({reinterpret_cast<const std::uint8_t*>(sink.out.data()), sink.out.size()});
    return sha.final_hex();
}

std::string sync_item_body_key(std::string_view kind, const nlohmann::json& body) {
    if (kind == "setting" && body.is_string()) {
        auto parsed = core::json_read_strict_or_discarded(body.get_ref<const std::string&>(), core::JsonRepeats::LaterWins);
        if (!parsed.is_discarded()) return content_hash(parsed);
    }
    return content_hash(body);
}

std::string bytes_hash(std::span<const std::uint8_t> bytes) {
    const auto digest = core::sha256(bytes);
    return core::hex(std::span(digest).first(12));
}

std::string bytes_hash(std::string_view text) {
    return bytes_hash({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace ovik::sync
