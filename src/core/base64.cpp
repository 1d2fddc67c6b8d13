#include "core/base64.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/error.hpp"

namespace ovik::core {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> reverse(const char* alphabet) {
    std::array<std::int8_t, 256> r{};
    for (auto& v : r) v = -1;
    for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return r;
}

constexpr auto kStdRev = reverse(kStd);
constexpr auto kUrlRev = reverse(kUrl);

// Two digits for every 12 bits: half the look-ups of one digit at a time.
using Pairs = std::array<char, 2 * 4096>;

constexpr Pairs pairs_of(const char* alphabet) {
    Pairs t{};
    for (int i = 0; i < 4096; ++i) {
        t[2 * i] = alphabet[i >> 6];
        t[2 * i + 1] = alphabet[i & 63];
    }
    return t;
}

constexpr Pairs kStdPairs = pairs_of(kStd);
constexpr Pairs kUrlPairs = pairs_of(kUrl);

// The two digits of `bits` (12 bits) as a 16-bit value whose first digit is its first byte in memory.
std::uint64_t pair_at(const Pairs& pairs, std::uint64_t bits) {
    std::uint16_t v;
    std::memcpy(&v, pairs.data() + 2 * bits, 2);
    return v;
}

std::size_t encoded_length(std::size_t n, bool pad) {
    const std::size_t rest = n % 3;
    return n / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
}

#if defined(__x86_64__)
// 24 bytes to 32 digits at a time with AVX2, while at least 28 bytes are left (the second
// 16-byte load reads 4 past the block). Returns the number of bytes consumed; the whole
// groups left and the tail go through the narrow loops. Audio's megabyte takes a fifth of the
// time it takes through the pair table.
__attribute__((target("avx2"))) std::size_t encode_wide(char* out, const std::uint8_t* in, std::size_t size,
                                                        const char* alphabet) {
    // Each 32-bit lane gets the group's bytes as b1 b0 b2 b1, so that two multiplies put the
    // four 6-bit values each in a byte of their own.
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    // What to add to a value to reach its digit, by the value's range: A-Z, a-z, ten for 0-9,
    // then the alphabet's two last digits.
    const auto last = [alphabet](int v) { return static_cast<char>(alphabet[v] - v); };
    const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, last(62), last(63), 0, 0,  //
                                             65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, last(62), last(63), 0, 0);
    std::size_t done = 0;
    for (; size - done >= 28; done += 24, out += 32) {
        const auto* p = reinterpret_cast<const __m128i*>(in + done);
        const __m256i raw = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(p)),
                                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12)), 1);
        const __m256i lanes = _mm256_shuffle_epi8(raw, spread);
        const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(lanes, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
        const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(lanes, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
        const __m256i values = _mm256_or_si256(ac, bd);
        // Range index: 0 for A-Z, 1 for a-z, 2..11 for 0-9, 12 and 13 for the last two.
        __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
        range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range)));
    }
    return done;
}

// Read once; a text encoded by another start-up initialiser before this one takes the narrow loops.
const bool kHasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// Writes the text of `in` at `o`, which has room for it; past the text.
char* encode_at(char* o, std::span<const std::uint8_t> in, const char* alphabet, const Pairs& pairs, bool pad) {
    const std::uint8_t* p = in.data();
    std::size_t size = in.size();
#if defined(__x86_64__)
    if (kHasAvx2 && size >= 28) {
        const std::size_t done = encode_wide(o, p, size, alphabet);
        p += done, size -= done, o += done / 3 * 4;
    }
#endif
    const std::size_t full = size / 3, rest = size % 3;
    std::size_t g = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Two groups from one eight-byte load (its last two bytes are the next group's, read
        // only while one follows), written as one eight-byte store.
        for (; g + 2 < full; g += 2, p += 6, o += 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            w = __builtin_bswap64(w);
            const std::uint64_t digits = pair_at(pairs, w >> 52) | pair_at(pairs, w >> 40 & 0xfff) << 16 |
                                         pair_at(pairs, w >> 28 & 0xfff) << 32 | pair_at(pairs, w >> 16 & 0xfff) << 48;
            std::memcpy(o, &digits, 8);
        }
    }
    for (; g < full; ++g, p += 3, o += 4) {
        const std::uint32_t v = std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
        std::memcpy(o, pairs.data() + 2 * (v >> 12), 2);
        std::memcpy(o + 2, pairs.data() + 2 * (v & 0xfff), 2);
    }
    if (rest == 0) return o;
    const std::uint32_t v = std::uint32_t(p[0]) << 16 | (rest == 2 ? std::uint32_t(p[1]) << 8 : 0);
    *o++ = alphabet[v >> 18 & 63];
    *o++ = alphabet[v >> 12 & 63];
    if (rest == 2) *o++ = alphabet[v >> 6 & 63];
    else if (pad) *o++ = '=';
    if (pad) *o++ = '=';
    return o;
}

// Writes the text of `in` at the end of `out`, sized once.
void encode_into(std::string& out, std::span<const std::uint8_t> in, const char* alphabet, const Pairs& pairs, bool pad) {
    const std::size_t at = out.size();
    out.resize(at + encoded_length(in.size(), pad));
    encode_at(out.data() + at, in, alphabet, pairs, pad);
}

std::string encode(std::span<const std::uint8_t> in, const char* alphabet, const Pairs& pairs, bool pad) {
    std::string out;
    encode_into(out, in, alphabet, pairs, pad);
    return out;
}

// Decodes unpadded digits; a final group of 2 or 3 digits must leave its unused bits zero.
std::optional<std::vector<std::uint8_t>> decode_digits(std::string_view text, const std::array<std::int8_t, 256>& rev) {
    const std::size_t rest = text.size() % 4;
    if (rest == 1) return std::nullopt;
    // Sized once and written in place: registry lists and audio run to megabytes.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + (rest ? rest - 1 : 0));
    std::uint8_t* o = out.data();
    const auto digit = [&rev](char c) { return rev[static_cast<unsigned char>(c)]; };
    const std::size_t whole = text.size() - rest;
    for (std::size_t i = 0; i < whole; i += 4) {
        const int a = digit(text[i]), b = digit(text[i + 1]), c = digit(text[i + 2]), d = digit(text[i + 3]);
        if ((a | b | c | d) < 0) return std::nullopt;
        const auto acc = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        *o++ = static_cast<std::uint8_t>(acc >> 16);
        *o++ = static_cast<std::uint8_t>(acc >> 8);
        *o++ = static_cast<std::uint8_t>(acc);
    }
    std::uint32_t acc = 0;
    for (std::size_t i = whole; i < text.size(); ++i) {
        const int d = digit(text[i]);
        if (d < 0) return std::nullopt;
        acc = acc << 6 | static_cast<std::uint32_t>(d);
    }
    if (rest == 2) {
        if (acc & 0x0f) return std::nullopt;
        *o = static_cast<std::uint8_t>(acc >> 4);
    } else if (rest == 3) {
        if (acc & 0x03) return std::nullopt;
        *o++ = static_cast<std::uint8_t>(acc >> 10);
        *o = static_cast<std::uint8_t>(acc >> 2);
    }
    return out;
}

[[noreturn]] void invalid_symbol(std::size_t offset, unsigned char byte) {
    throw Error("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

// Why `text` is not canonical standard base64. The checks run in the order in which the stored
// values' original reader found faults, so that one damaged value always gives the same text.
[[noreturn]] void explain_rejection(std::string_view text) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const std::size_t rem = n % 4;
    // A stray trailing byte (a line feed, say) is named before anything else.
    if (rem == 1 && in[n - 1] != '=' && kStdRev[in[n - 1]] < 0) invalid_symbol(n - 1, in[n - 1]);
    // Every whole quad but the last may hold only alphabet symbols.
    std::size_t body = n - rem;
    if (rem == 0 && body >= 4) body -= 4;
    for (std::size_t i = 0; i < body; ++i)
        if (kStdRev[in[i]] < 0) invalid_symbol(i, in[i]);
    // The last, possibly padded, group.
    std::size_t morsels = 0, pads = 0, first_pad = 0;
    std::array<std::uint8_t, 4> vals{};
    unsigned char last_symbol = 0;
    for (std::size_t k = 0; body + k < n; ++k) {
        const unsigned char b = in[body + k];
        if (b == '=') {
            if (k < 2) invalid_symbol(body + k, b);
            if (pads == 0) first_pad = k;
            ++pads;
            continue;
        }
        if (pads > 0) invalid_symbol(body + first_pad, '=');
        if (kStdRev[b] < 0) invalid_symbol(body + k, b);
        last_symbol = b;
        vals[morsels++] = static_cast<std::uint8_t>(kStdRev[b]);
    }
    if (n > 0 && morsels < 2) throw Error("Invalid input length: " + std::to_string(body + morsels));
    if ((pads + morsels) % 4 != 0) throw Error("Invalid padding");
    const std::uint32_t bits = (std::uint32_t{vals[0]} << 26) | (std::uint32_t{vals[1]} << 20) |
                               (std::uint32_t{vals[2]} << 14) | (std::uint32_t{vals[3]} << 8);
    const std::size_t whole_bytes = morsels * 6 / 8;
    const std::uint32_t mask = whole_bytes >= 4 ? 0 : (~std::uint32_t{0} >> (whole_bytes * 8));
    if ((bits & mask) != 0) {
        throw Error("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                    std::to_string(body + morsels - 1) + ".");
    }
    // The decoder and these rules agree on what is canonical; should they ever part, the value
    // is still refused.
    throw Error("Invalid padding");
}

}  // namespace

void base64_append(std::string& out, std::span<const std::uint8_t> bytes) { encode_into(out, bytes, kStd, kStdPairs, true); }

std::size_t base64_length(std::size_t bytes) { return encoded_length(bytes, true); }

char* base64_write(char* out, std::span<const std::uint8_t> bytes) { return encode_at(out, bytes, kStd, kStdPairs, true); }

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStd, kStdPairs, true); }

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    // Any other '=' fails as a non-alphabet digit below.
    return decode_digits(text.substr(0, text.size() - pad), kStdRev);
}

std::vector<std::uint8_t> base64_decode_checked(std::string_view text) {
    if (auto bytes = base64_decode(text)) return std::move(*bytes);
    explain_rejection(text);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrl, kUrlPairs, false); }

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
    return decode_digits(text, kUrlRev);
}

}  // namespace ovik::core
