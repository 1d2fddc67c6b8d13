#pragma once
// UTF-8 checks, decoding to code points and back, and the lossy decode that replaces each
// invalid sequence with U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

namespace ovik::core {

bool valid_utf8(std::string_view bytes);

// valid_utf8 of a text given in pieces, where a piece may end inside a sequence: for a text
// checked in the pass that decrypts it.
class Utf8Check {
public:
    void update(std::string_view piece);
    // Whether everything given so far is valid UTF-8 (a text cut inside a sequence is not).
    bool valid() const { return ok_ && held_size_ == 0; }

private:
    bool ok_ = true;
    char held_[4] = {};  // the start of a sequence the last piece cut off
    std::size_t held_size_ = 0;
};

// Length (2-4, or 1 for ASCII) of the well-formed sequence starting at `i`, or 0 when none does.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// The first `chars` characters of `text`, counting each byte that is not a continuation byte
// (10xxxxxx) as the start of one.
std::string_view utf8_prefix(std::string_view text, std::size_t chars);

// The text with each maximal invalid subpart (the Unicode "best practice" rule) replaced by
// one U+FFFD; valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// The code points of `bytes`, each maximal invalid subpart read as one U+FFFD: the code points
// of utf8_lossy(bytes).
std::u32string code_points_lossy(std::string_view bytes);

// The code point at `i`, moving `i` past it, judged by the lead byte alone: continuation bytes
// are not checked, and a byte that starts no sequence, or a sequence cut off by the end, is read
// as the one code point of the same number (a stray 0xA0 reads as U+00A0). For text whose
// invalid bytes must not become U+FFFD.
char32_t next_code_point_lenient(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of `cp`.
void append_utf8(std::string& out, char32_t cp);

// True for the code points of Unicode's White_Space property (line ends included).
bool is_unicode_space(char32_t cp);

// `text` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace ovik::core
