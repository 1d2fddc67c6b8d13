/*
 * Reads a stored chat's JSON text in one forward pass, without building a tree: it takes the
 * top-level `id` and the exact text of each element of `messages`, and only checks the syntax of
 * the rest. All the reading methods share the cursor `p_`; each starts on the first byte of its
 * item and leaves the cursor just past it. Any error goes through fail, which throws with the
 * cursor's line and column, so the cursor must stand on the culprit at that moment. Messages are
 * handed to the sink as they are found, before the text after them has been checked.
 */
#include "storage/vode_stored_messages.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/error.hpp"
#include "core/utf8.hpp"

namespace ovik::storage {
namespace {

// Good for one read, as the cursor is never rewound to the start. It holds a view of the text and
// a reference to the sink, so both must outlive it.
class Scanner {
public:
    Scanner(std::string_view s, const StoredMessageSink& each) : s_(s), each_(each) {}

    StoredMessages read() {
        StoredMessages out;
        ws();
        if (at_end()) fail("EOF while parsing a value");
        if (s_[p_] != '{') fail("invalid type: " + kind_here() + ", expected a JSON object");
        ++p_;
        ws();
        if (peek() == '}') {
            ++p_;
        } else {
            std::unordered_set<std::string> seen;
            for (;;) {
                ws();
                // After a comma this also refuses a trailing one: in {"a":1,} the cursor is on '}'
                // where a key must start.
                if (peek() != '"') fail("key must be a string");
                const std::size_t key_at = p_;
                std::string key = string_value();
                if (!seen.insert(key).second) {
                    // Back to the key's opening quote, so the error names the place of the repeat
                    // and not the byte after it.
                    p_ = key_at;
                    fail("duplicate field `" + key + "`");
                }
                ws();
                if (peek() != ':') fail("expected `:`");
                ++p_;
                ws();
                if (key == "id")
                    read_id(out);
                else if (key == "messages")
                    read_messages(out);
                else
                    skip_value();
                ws();
                if (peek() == ',') {
                    ++p_;
                    continue;
                }
                if (peek() == '}') {
                    ++p_;
                    break;
                }
                fail(at_end() ? "EOF while parsing an object" : "expected `,` or `}`");
            }
        }
        ws();
        if (!at_end()) fail("trailing characters");
        return out;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        std::size_t line = 1, col = 0;
        for (std::size_t i = 0; i < p_ && i < s_.size(); ++i) {
            if (s_[i] == '\n') {
                ++line;
                col = 0;
            } else {
                ++col;
            }
        }
        throw Error(what + " at line " + std::to_string(line) + " column " + std::to_string(col + 1));
    }

    bool at_end() const { return p_ >= s_.size(); }
    // The NUL at the end lets callers compare a character with no bounds test. A NUL byte in the
    // text looks the same, so at_end() decides which error to give.
    char peek() const { return at_end() ? '\0' : s_[p_]; }

    void ws() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
    }

    // Judged from the first byte alone, for error texts; whatever is not listed counts as a
    // number.
    std::string kind_here() const {
        switch (peek()) {
            case '[': return "sequence";
            case '"': return "string";
            case 't':
            case 'f': return "boolean";
            case 'n': return "null";
            case '{': return "map";
            default: return "number";
        }
    }

    void read_id(StoredMessages& out) {
        if (peek() == 'n') {
            literal("null");
            // A null id ends up the same as an absent one.
            out.id.reset();
        } else if (peek() == '"') {
            out.id = string_value();
        } else {
            if (at_end()) fail("EOF while parsing a value");
            fail("invalid type: " + kind_here() + ", expected a string");
        }
    }

    void read_messages(StoredMessages& out) {
        out.messages.clear();
        // Members skipped before `messages` may have raised this; the reset makes the reported
        // depth cover the messages alone.
        deepest_ = 0;
        if (peek() != '[') {
            if (at_end()) fail("EOF while parsing a value");
            fail("invalid type: " + kind_here() + ", expected a sequence");
        }
        ++p_;
        ws();
        if (peek() == ']') {
            ++p_;
            return;
        }
        for (;;) {
            ws();
            // Taken after the whitespace, and skip_value stops right at the value's end, so the
            // slice has no padding. [ 1 , {"a":[]} ] gives the slices 1 and {"a":[]}, with a depth
            // of 2.
            const std::size_t start = p_;
            skip_value();
            out.messages.push_back(s_.substr(start, p_ - start));
            // The running maximum over the messages so far, not the depth of this one.
            out.message_depth = deepest_;
            // A later syntax error still throws after this call, so a sink may have seen messages
            // of a text that is refused in the end.
            if (each_) each_(out.messages.size() - 1, out.messages.back());
            ws();
            if (peek() == ',') {
                ++p_;
                continue;
            }
            if (peek() == ']') {
                ++p_;
                return;
            }
            fail(at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
        }
    }

    void literal(std::string_view word) {
        // Compares only the word's own length: "nullx" passes here and fails at the caller, which
        // then expects a separator.
        if (s_.substr(p_, word.size()) != word) fail("expected value");
        p_ += word.size();
    }

    void digits() {
        // At least one digit is required, which refuses "-", "1." and "1e".
        if (p_ >= s_.size() || s_[p_] < '0' || s_[p_] > '9') fail("invalid number");
        while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    }

    void number() {
        if (peek() == '-') ++p_;
        // A leading zero stands alone: for "01" the scan stops after the 0, and the caller then
        // fails on the 1.
        if (peek() == '0')
            ++p_;
        else
            digits();
        if (peek() == '.') {
            ++p_;
            digits();
        }
        if (peek() == 'e' || peek() == 'E') {
            ++p_;
            if (peek() == '+' || peek() == '-') ++p_;
            digits();
        }
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u".
    std::uint32_t hex4() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = p_ < s_.size() ? hex_digit(s_[p_]) : -1;
            if (d < 0) fail("invalid escape");
            // The digits 00e9 build up as 0, 0, 14 and 233.
            v = v * 16 + static_cast<std::uint32_t>(d);
            ++p_;
        }
        return v;
    }

    // True when one of the eight bytes at `p` is a quote, a backslash or below 0x20 (each test
    // is exact for "any byte of the word").
    static bool special_in_word(const char* p) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        std::uint64_t x;
        // Copying through memcpy allows any alignment. Byte order doesn't matter, since the answer
        // is only yes or no.
        std::memcpy(&x, p, 8);
        // Subtracting 1 from a zero byte borrows and sets its high bit; `& ~v` drops bytes that
        // had that bit already. The XORs below turn a matching character into such a zero byte.
        auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
        // The same trick with 0x20: a newline, 0x0A, becomes 0xEA and is flagged, while 0xC3 from
        // a UTF-8 sequence is dropped by `~x`.
        const std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
        return (below_space | has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\'))) != 0;
    }

    // Moves p_ over plain string bytes (no quote, backslash or control character), many at a
    // time; it may stop short of the first special byte, never past it.
    void skip_plain_run() {
        const std::size_t n = s_.size();
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
        // Loads only whole blocks inside the text, so nothing past the view's end is read.
        while (p_ + 16 <= n) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + p_));
            // The unsigned minimum with 0x1F equals the byte only for control characters: 0x0A
            // stays 0x0A, but 'A' (0x41) becomes 0x1F. Bytes of 0x80 and up therefore count as
            // plain.
            const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                                 _mm_cmpeq_epi8(_mm_min_epu8(x, control), x));
            const int mask = _mm_movemask_epi8(special);
            if (mask != 0) {
                // Bit i of the mask stands for byte i, so the count of trailing zeros is the
                // distance to the first special byte: mask 8 moves the cursor by 3.
                p_ += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
                return;
            }
            p_ += 16;
        }
#endif
        while (p_ + 8 <= n && !special_in_word(s_.data() + p_)) p_ += 8;
    }

    // Scans a string from its opening quote; its decoded text goes to `out` when given.
    void scan_string(std::string* out) {
        ++p_;  // the opening quote
        const std::size_t n = s_.size();
        while (p_ < n) {
            // Runs of plain bytes (no quote, backslash or control character), eight at a time.
            const std::size_t run_from = p_;
            skip_plain_run();
            if (out && p_ > run_from) out->append(s_.substr(run_from, p_ - run_from));
            if (p_ >= n) break;
            // Not necessarily special: near the end of the text, or in a word that holds a special
            // byte further on, it can still be a plain one, which the end of the loop takes
            // singly.
            const char c = s_[p_];
            if (c == '"') {
                ++p_;
                return;
            }
            if (c == '\\') {
                ++p_;
                if (p_ >= n) break;
                const char e = s_[p_++];
                char plain = 0;
                switch (e) {
                    case '"': plain = '"'; break;
                    case '\\': plain = '\\'; break;
                    case '/': plain = '/'; break;
                    case 'b': plain = '\b'; break;
                    case 'f': plain = '\f'; break;
                    case 'n': plain = '\n'; break;
                    case 'r': plain = '\r'; break;
                    case 't': plain = '\t'; break;
                    case 'u': {
                        std::uint32_t cp = hex4();
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (s_.substr(p_, 2) != "\\u") fail("lone leading surrogate in hex escape");
                            p_ += 2;
                            const std::uint32_t lo = hex4();
                            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                            fail("lone trailing surrogate in hex escape");
                        }
                        if (out) core::append_utf8(*out, cp);
                        // The code point is already appended, so the single-character push below
                        // must be skipped.
                        continue;
                    }
                    // Steps back onto the unknown letter, so the error points at it.
                    default: --p_; fail("invalid escape");
                }
                if (out) out->push_back(plain);
                continue;
            }
            if (static_cast<unsigned char>(c) < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (out) out->push_back(c);
            ++p_;
        }
        fail("EOF while parsing a string");
    }

    std::string string_value() {
        std::string out;
        scan_string(&out);
        return out;
    }

    // Leaves the cursor after the colon, ready for the value. Keys are checked but not kept, so
    // repeats inside nested objects pass.
    void object_key() {
        ws();
        if (peek() != '"') fail(at_end() ? "EOF while parsing an object" : "key must be a string");
        scan_string(nullptr);
        ws();
        if (peek() != ':') fail(at_end() ? "EOF while parsing an object" : "expected `:`");
        ++p_;
    }

    // One whole value of any kind, checked but not kept; no recursion, so nesting depth costs
    // only the small stack below.
    void skip_value() {
        std::vector<char>& open = open_;  // '{' or '[' of each enclosing container
        open.clear();
        for (;;) {
            ws();
            if (at_end()) fail("EOF while parsing a value");
            const char c = s_[p_];
            if (c == '{' || c == '[') {
                // Counts the container being opened, even an empty one, which never reaches the
                // stack. A bare number or string has depth 0.
                deepest_ = std::max(deepest_, open.size() + 1);
                ++p_;
                ws();
                if (peek() == (c == '{' ? '}' : ']')) {
                    ++p_;
                } else {
                    // The loop's next round reads the first element; for an object its key is
                    // consumed here first.
                    open.push_back(c);
                    if (c == '{') object_key();
                    continue;
                }
            } else if (c == '"') {
                scan_string(nullptr);
            } else if (c == 't') {
                literal("true");
            } else if (c == 'f') {
                literal("false");
            } else if (c == 'n') {
                literal("null");
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                number();
            } else {
                fail("expected value");
            }
            // A value is complete: close containers until one wants another element.
            for (;;) {
                // In [{"a":1},2] the 1 completes, '}' pops the object, the comma leads on to 2,
                // and ']' empties the stack, which ends the value. Whitespace after it is left to
                // the caller.
                if (open.empty()) return;
                ws();
                const char close = open.back() == '{' ? '}' : ']';
                if (peek() == ',') {
                    ++p_;
                    // An array goes straight to its next value, so [1,] fails at the top of the
                    // loop with "expected value".
                    if (open.back() == '{') object_key();
                    break;
                }
                if (peek() == close) {
                    ++p_;
                    open.pop_back();
                    // The closed container is itself a finished value of its parent, so the parent
                    // is examined next.
                    continue;
                }
                if (at_end()) fail(open.back() == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
                fail(open.back() == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
            }
        }
    }

    std::string_view s_;
    const StoredMessageSink& each_;
    std::size_t p_ = 0;
    // Grows across skip_value calls; only read_messages resets it.
    std::size_t deepest_ = 0;
    std::vector<char> open_;  // skip_value's stack, kept from one value to the next
};

}  // namespace

StoredMessages stored_messages_read(std::string_view text, const StoredMessageSink& each) {
    return Scanner(text, each).read();
}

}  // namespace ovik::storage
