/*
 * Strict decoding rests on decode_one, which reads one sequence and, on failure, says how many
 * bytes to give up. valid_utf8 stops at the first failure; read_lossy steps over it and feeds both
 * lossy functions. Utf8Check holds back an unfinished tail between pieces, so that valid_utf8 is
 * given whole sequences. utf8_prefix, next_code_point_lenient and append_utf8 work on the bits
 * directly and validate nothing.
 */
#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace ovik::core {
namespace {

// Length of the well-formed sequence at `i` (1-4) and its code point, or 0 with `bad` set to
// the length of the maximal invalid subpart to replace (at least 1).
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only lead overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // A lower second byte would encode a value below U+0800, which has a shorter form; 0xF0
        // below has the same rule for values under U+10000.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        const std::uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            // The byte that breaks the sequence is not part of the bad length, so it is read again
            // as a possible start. E2 82 41 fails at k = 2: E2 82 counts as one bad part and 41 is
            // still read as "A".
            bad = k;
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return need + 1;
}

// Calls take(sequence, code point) for each well-formed sequence of `s`, and take("", U+FFFD)
// for each maximal invalid subpart.
template <class Take>
void read_lossy(std::string_view s, Take take) {
    std::size_t i = 0;
    char32_t cp;
    std::size_t bad;
    while (i < s.size()) {
        const std::size_t n = decode_one(s, i, cp, bad);
        take(s.substr(i, n), n == 0 ? char32_t{0xFFFD} : cp);
        // `bad` is set only when n is 0, and is then at least 1, so the loop moves forward on each
        // turn.
        i += n == 0 ? bad : n;
    }
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    char32_t cp;
    std::size_t bad;
    while (i < bytes.size()) {
        // Runs of ASCII, the bulk of stored text, eight bytes at a time.
        while (i + 8 <= bytes.size()) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            // A set top bit in one of the eight bytes means non-ASCII, whatever the machine's byte
            // order. `i` stays at the start of the word, and decode_one takes over from there.
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= bytes.size()) break;
        const std::size_t n = decode_one(bytes, i, cp, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

namespace {

// The length a lead byte announces (a byte that leads no sequence counts as one).
std::size_t announced_length(unsigned char lead) {
    // Leads that can never be valid, such as 0xF5, get a length too. It only decides how many
    // bytes to hold; valid_utf8 judges them afterwards.
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

void Utf8Check::update(std::string_view piece) {
    // A failure is final: later pieces cannot make the text valid again.
    if (!ok_) return;
    std::size_t from = 0;
    if (held_size_ > 0) {
        const std::size_t want = announced_length(static_cast<unsigned char>(held_[0]));
        while (held_size_ < want && from < piece.size()) held_[held_size_++] = piece[from++];
        // The piece ran out before the sequence was whole, so the held bytes wait for another one.
        if (held_size_ < want) return;
        ok_ = valid_utf8(std::string_view(held_, held_size_));
        held_size_ = 0;
        if (!ok_) return;
    }
    // A sequence that starts in the last three bytes and runs past the piece waits for the next.
    std::size_t end = piece.size();
    // Three bytes are enough, as the longest sequence has four. For a piece ending in E2 82, back
    // = 1 skips the continuation byte and back = 2 finds a lead announcing 3, so both bytes are
    // held. The bound end - from keeps out bytes already used to complete the held sequence.
    for (std::size_t back = 1; back <= 3 && back <= end - from; ++back) {
        const auto c = static_cast<unsigned char>(piece[end - back]);
        if ((c & 0xC0) == 0x80) continue;
        if (announced_length(c) > back) {
            std::memcpy(held_, piece.data() + end - back, back);
            held_size_ = back;
            end -= back;
        }
        break;
    }
    // What remains no longer ends in a cut-off sequence, so a failure here is a real one.
    ok_ = valid_utf8(piece.substr(from, end - from));
}

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
    char32_t cp;
    std::size_t bad;
    // decode_one reads the byte at `i` unconditionally, so `i` must be below bytes.size().
    return decode_one(bytes, i, cp, bad);
}

std::string_view utf8_prefix(std::string_view text, std::size_t chars) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<std::uint8_t>(text[i]) & 0xC0) != 0x80) {
            // Cutting at the start of the next character keeps the last one's continuation bytes:
            // two characters of "aéb" are three bytes. The result is a view into `text`.
            if (seen == chars) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Only a first guess: a single bad byte becomes the three bytes of U+FFFD, so the output can
    // be longer than the input.
    out.reserve(bytes.size());
    read_lossy(bytes, [&](std::string_view seq, char32_t) {
        if (seq.empty()) out += "\xEF\xBF\xBD";
        else out.append(seq);
    });
    return out;
}

std::u32string code_points_lossy(std::string_view bytes) {
    std::u32string out;
    // Each code point uses up at least one byte, so this is enough room.
    out.reserve(bytes.size());
    read_lossy(bytes, [&](std::string_view, char32_t cp) { out.push_back(cp); });
    return out;
}

char32_t next_code_point_lenient(std::string_view s, std::size_t& i) {
    const auto c = static_cast<std::uint8_t>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end falls back to its lead byte alone: a final C3 reads as U+00C3.
    // `i` must be below s.size() on entry.
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

// The value picks the length, with no check for surrogates or an upper limit, so the caller must
// pass a real character for the output to be valid. U+20AC falls in the third case and gives E2 82
// AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_unicode_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_unicode_space(std::string_view text) {
    // Leading: decode forward.
    std::size_t start = 0;
    char32_t cp;
    std::size_t bad;
    while (start < text.size()) {
        const std::size_t n = decode_one(text, start, cp, bad);
        if (n == 0 || !is_unicode_space(cp)) break;
        start += n;
    }
    // Trailing: step back to each code point's lead byte.
    std::size_t end = text.size();
    // A text of nothing but space has start at its end already, so this loop is skipped and the
    // result is empty.
    while (end > start) {
        std::size_t lead = end - 1;
        while (lead > start && (static_cast<std::uint8_t>(text[lead]) & 0xC0) == 0x80) --lead;
        const std::size_t n = decode_one(text, lead, cp, bad);
        // The sequence must reach exactly to `end`; stray continuation bytes after it stop the
        // trimming.
        if (n == 0 || lead + n != end || !is_unicode_space(cp)) break;
        end = lead;
    }
    return text.substr(start, end - start);
}

}  // namespace ovik::core
