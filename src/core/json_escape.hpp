#pragma once
// The one JSON string escape of every writer whose bytes are pinned (hashes, stored files):
// the quotation mark, the backslash and the control characters only; `\u00XX` in lower-case
// hex for controls without a short form; every other byte as it stands.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ovik::core {

// Whether any of the eight bytes at `p` is below 0x20, '"' or '\\', or with `kNonAscii` also
// from 0x80 up (exact for "any"; which byte it is the caller finds by itself).
template <bool kNonAscii>
inline bool json_block_special(const char* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    std::uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t slash = w ^ (kOnes * '\\');
    const std::uint64_t hits = (w - kOnes * 0x20) | (quote - kOnes) | (slash - kOnes);
    if constexpr (kNonAscii)
        return ((hits | w) & kHigh) != 0;
    else
        return (hits & ~w & kHigh) != 0;
}

// Appends `s` quoted, with the escapes above.
void json_quote_append(std::string& out, std::string_view s);

// The one writer of a JSON string as the JSON library's compact dump() writes it, for text
// that may hold invalid UTF-8 (from a column, a peer, a file name): the bytes of
// json_quote_append for valid UTF-8, each invalid sequence replaced by U+FFFD as dump() does.
// Sync records are hashed and signed with these bytes, so they stay dump()'s for every input.
void json_string_append(std::string& out, std::string_view s);

}  // namespace ovik::core
