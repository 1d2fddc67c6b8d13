#include "core/json_check.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/json_rules.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ovik::core {
namespace {

// A byte that may stand in a string as it is: printable ASCII other than '"' and '\\'.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;

// The high bit of each byte of `v` that is zero, and perhaps of bytes above the lowest such
// byte (a borrow); none when no byte is zero.
constexpr std::uint64_t zero_bytes(std::uint64_t v) { return (v - kOnes) & ~v & kHigh; }

// Past the plain bytes from p: eight at a time while none of them is special, then one by one.
const char* plain_run(const char* p, const char* const end) {
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        // A byte below 0x20, a quote, a backslash or a byte from 0x80 up.
        const std::uint64_t special = ((w - kOnes * 0x20) & ~w & kHigh) | zero_bytes(w ^ (kOnes * '"')) |
                                      zero_bytes(w ^ (kOnes * '\\')) | (w & kHigh);
        if (special != 0) break;
        p += 8;
    }
    while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

// True when no byte of `text` is below 0x20, from 0x80 up, or a backslash: then every string
// in it is plain and ends at its next quote.
bool only_plain_bytes(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
#if defined(__SSE2__)
    if (text.size() >= 16) {
        // Compared as signed bytes, those from 0x80 up are below 0x20 too.
        const __m128i space = _mm_set1_epi8(0x20), backslash = _mm_set1_epi8('\\');
        __m128i special = _mm_setzero_si128();
        const auto scan = [&](const char* at) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            special = _mm_or_si128(special, _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, backslash)));
        };
        for (; end - p >= 16; p += 16) scan(p);
        if (p < end) scan(end - 16);  // the last sixteen bytes, overlapping
        return _mm_movemask_epi8(special) == 0;
    }
#endif
    std::uint64_t special = 0;
    for (; end - p >= 8; p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        special |= ((w - kOnes * 0x20) & ~w & kHigh) | zero_bytes(w ^ (kOnes * '\\')) | (w & kHigh);
    }
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        special |= c < 0x20 || c >= 0x80 || c == '\\';
    }
    return special == 0;
}

// The next quote from p in [begin, end), or end. (Inlined: the quick path calls it for every
// string, and a call costs as much as a short name's search.)
[[gnu::always_inline]] inline const char* next_quote(const char* const begin, const char* p, const char* const end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const auto quotes_at = [&](const char* at) {
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), quote)));
    };
    for (; end - p >= 16; p += 16)
        if (const unsigned m = quotes_at(p)) return p + std::countr_zero(m);
    if (p < end && end - begin >= 16) {
        // The last sixteen bytes of the text, those before p masked off.
        const char* at = end - 16;
        const unsigned m = quotes_at(at) & (~0u << (p - at));
        return m != 0 ? at + std::countr_zero(m) : end;
    }
#else
    (void)begin;
    if constexpr (std::endian::native == std::endian::little) {
        for (; end - p >= 8; p += 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            // The lowest flagged byte is exact: a borrow only flags bytes above a true match.
            if (const std::uint64_t quotes = zero_bytes(w ^ (kOnes * '"')))
                return p + std::countr_zero(quotes) / 8;
        }
    }
#endif
    while (p < end && *p != '"') ++p;
    return p;
}

// Past the digits from p, in text known to hold no byte from 0x80 up (so that adding to a
// byte never carries into the next one): eight at a time, so the end of a number of varying
// length costs one branch rather than one per digit.
[[gnu::always_inline]] inline const char* digits_end(const char* p, const char* const end) {
    if constexpr (std::endian::native == std::endian::little) {
        for (; end - p >= 8; p += 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            // A byte above '9' reaches 0x80 when 0x46 is added; one below '0' borrows. The
            // lowest flagged byte is exact.
            if (const std::uint64_t other = ((w + kOnes * 0x46) | (w - kOnes * '0')) & kHigh)
                return p + std::countr_zero(other) / 8;
        }
    }
    while (p < end && json_digit(*p)) ++p;
    return p;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

// The shape streamed lines nearly always have, checked without the general checker's
// bookkeeping: one flat object, no white space, a few names of plain ASCII, each value a
// string of plain ASCII, a whole number of up to 19 characters, or a literal. Everything it
// takes the general checker takes too; on anything else it answers "unsure" and that checker
// decides.
enum class Quick { Valid, Unsure };
constexpr std::size_t kQuickKeys = 8;

Quick quick_flat_object(std::string_view text, std::span<const std::string_view> names, std::span<std::string_view> found,
                        int max_depth) {
    const char* const begin = text.data();
    const char* p = begin;
    const char* const end = p + text.size();
    if (max_depth < 1 || end - p < 2 || *p != '{' || end[-1] != '}' || p[1] == '}') return Quick::Unsure;
    // With no control byte, escape or non-ASCII byte anywhere, a string is its quotes and what
    // lies between them.
    if (!only_plain_bytes(text)) return Quick::Unsure;
    // The names so far, left unset past `count` (a zeroed array of views costs more than the
    // rest of a short line's check).
    const char* key_begin[kQuickKeys];
    std::size_t key_size[kQuickKeys];
    std::size_t count = 0;
    ++p;
    for (;;) {
        // The name.
        if (p == end || *p != '"' || count == kQuickKeys) return Quick::Unsure;
        const char* name_begin = ++p;
        p = next_quote(begin, p, end);
        if (p == end) return Quick::Unsure;
        const std::string_view name(name_begin, static_cast<std::size_t>(p - name_begin));
        for (std::size_t i = 0; i < count; ++i)
            if (same_name({key_begin[i], key_size[i]}, name)) return Quick::Unsure;
        key_begin[count] = name_begin;
        key_size[count++] = name.size();
        ++p;
        if (p == end || *p != ':') return Quick::Unsure;
        ++p;
        // The value.
        const char* value_begin = p;
        if (p == end) return Quick::Unsure;
        if (*p == '"') {
            p = next_quote(begin, p + 1, end);
            if (p == end) return Quick::Unsure;
            ++p;
        } else if (*p == '-' || json_digit(*p)) {
            const char* digits_begin = *p == '-' ? p + 1 : p;
            p = digits_end(digits_begin, end);
            const auto length = static_cast<std::size_t>(p - value_begin);
            if (p == digits_begin || (*digits_begin == '0' && p - digits_begin > 1) || length > 19) return Quick::Unsure;
        } else {
            const std::size_t word = json_literal(p, end);
            if (word == 0) return Quick::Unsure;
            p += word;
        }
        std::size_t member = found.size();
        for (std::size_t i = 0; i < names.size() && i < found.size(); ++i)
            if (same_name(names[i], name)) member = i;
        if (member < found.size()) found[member] = std::string_view(value_begin, static_cast<std::size_t>(p - value_begin));
        if (p == end) return Quick::Unsure;
        if (*p == '}') return p + 1 == end ? Quick::Valid : Quick::Unsure;
        if (*p != ',') return Quick::Unsure;
        ++p;
    }
}

// Up to this many keys an object's names are compared one by one; past it, through a set.
constexpr std::size_t kFewKeys = 24;

struct Level {
    bool object;
    std::size_t first_key;  // this object's names in Scratch::keys start here
    const char* begin;      // where this container's text starts
    int member;             // the name index of the top-level member this is the value of
    std::unique_ptr<std::unordered_set<std::string_view>> many;
};

// The open containers and their names; kept per thread, so a check allocates nothing once the
// first has run.
struct Scratch {
    std::vector<Level> levels;
    std::vector<std::string_view> keys;  // the names of the open objects, outermost first
    std::deque<std::string> decoded;     // names that held escapes, read
    void clear() {
        levels.clear();
        keys.clear();
        if (!decoded.empty()) decoded.clear();
    }
};

class Checker {
public:
    Checker(Scratch& scratch, std::string_view text, std::span<const std::string_view> names, std::span<std::string_view> found,
            int max_depth)
        : levels_(scratch.levels), keys_(scratch.keys), decoded_(scratch.decoded), p_(text.data()), end_(text.data() + text.size()), names_(names), found_(found), max_depth_(max_depth) {}

    bool run() {
        for (auto& f : found_) f = {};
        space();
        for (;;) {
            if (p_ == end_) return false;
            const char* begin = p_;
            const char c = *p_;
            if (c == '{' || c == '[') {
                if (json_too_deep(levels_.size() + 1, max_depth_)) return false;
                ++p_;
                levels_.push_back(Level{c == '{', keys_.size(), begin, member_, nullptr});
                member_ = -1;
                space();
                if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
                    ++p_;
                    begin = close();
                } else {
                    if (c == '{' && !key()) return false;
                    continue;
                }
            } else if (c == '"') {
                if (!string(nullptr)) return false;
            } else if (c == '-' || json_digit(c)) {
                if (!number()) return false;
            } else if (const std::size_t word = json_literal(p_, end_)) {
                p_ += word;
            } else {
                return false;
            }
            // After a value: the next member or item, or the end of one or more containers.
            for (;;) {
                note(begin);
                space();
                if (levels_.empty()) return p_ == end_;
                if (p_ == end_) return false;
                const bool object = levels_.back().object;
                if (*p_ == ',') {
                    ++p_;
                    space();
                    if (object && !key()) return false;
                    break;
                }
                if (*p_ != (object ? '}' : ']')) return false;
                ++p_;
                begin = close();
            }
        }
    }

private:
    std::vector<Level>& levels_;
    std::vector<std::string_view>& keys_;
    std::deque<std::string>& decoded_;

    // Leaves the innermost container; answers where its text began.
    const char* close() {
        Level& top = levels_.back();
        const char* begin = top.begin;
        member_ = top.member;
        keys_.resize(top.first_key);
        levels_.pop_back();
        return begin;
    }

    // A top-level member's value has just ended at p_.
    void note(const char* begin) {
        if (member_ >= 0 && levels_.size() == 1) found_[static_cast<std::size_t>(member_)] = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
        if (levels_.size() <= 1) member_ = -1;
    }

    void space() {
        const char* p = p_;
        while (p < end_ && json_space(*p)) ++p;
        p_ = p;
    }

    // A member name, checked against the object's others, then its colon.
    bool key() {
        if (p_ == end_ || *p_ != '"') return false;
        const char* begin = p_;
        bool escaped = false;
        if (!string(&escaped)) return false;
        std::string_view name(begin + 1, static_cast<std::size_t>(p_ - begin - 2));
        if (escaped) {
            decoded_.emplace_back();
            json_string_value(std::string_view(begin, static_cast<std::size_t>(p_ - begin)), decoded_.back());
            name = decoded_.back();
        }
        Level& level = levels_.back();
        const std::size_t count = keys_.size() - level.first_key;
        if (level.many) {
            if (!level.many->insert(name).second) return false;
        } else {
            for (std::size_t i = level.first_key; i < keys_.size(); ++i)
                if (keys_[i] == name) return false;
            if (count + 1 > kFewKeys) {
                level.many = std::make_unique<std::unordered_set<std::string_view>>(keys_.begin() + static_cast<std::ptrdiff_t>(level.first_key), keys_.end());
                level.many->insert(name);
            }
        }
        keys_.push_back(name);
        member_ = -1;
        if (levels_.size() == 1)
            for (std::size_t i = 0; i < names_.size() && i < found_.size(); ++i)
                if (names_[i] == name) member_ = static_cast<int>(i);
        space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        space();
        return true;
    }

    // A string from its opening quote; `escaped` learns whether it holds an escape.
    bool string(bool* escaped) {
        ++p_;
        for (;;) {
            skip_plain();
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                if (escaped) *escaped = true;
                JsonEscape e;
                const char* next = json_escape_read(p_, end_, e);
                if (!next) return false;
                p_ = next;
            } else if (c >= 0x80) {
                const std::size_t n = json_utf8_length(p_, end_);
                if (n == 0) return false;
                p_ += n;
            } else {
                return false;  // a control character
            }
        }
    }

    // (A local cursor in plain_run: stores through p_ itself would be reloaded after every
    // byte read, since a char may alias it.)
    void skip_plain() { p_ = plain_run(p_, end_); }

    bool number() {
        bool whole = false;
        const char* next = json_number_read(p_, end_, whole);
        if (!next) return false;
        p_ = next;
        return true;
    }

    const char* p_;
    const char* end_;
    std::span<const std::string_view> names_;
    std::span<std::string_view> found_;
    int max_depth_;
    int member_ = -1;  // the name index of the top-level member whose value is being read
};

}  // namespace

bool json_check_strict(std::string_view text, std::span<const std::string_view> names, std::span<std::string_view> found,
                       int max_depth) {
    // A NUL byte is refused where it stands: in a string as a control character, elsewhere as
    // no token.
    for (auto& f : found) f = {};
    if (quick_flat_object(text, names, found, max_depth) == Quick::Valid) return true;
    thread_local Scratch scratch;
    scratch.clear();
    return Checker(scratch, text, names, found, max_depth).run();
}

bool json_string_value(std::string_view raw, std::string& out) {
    out.clear();
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
    const std::string_view inner = raw.substr(1, raw.size() - 2);
    if (inner.find('\\') == std::string_view::npos) {
        out.assign(inner);
        return true;
    }
    const auto value = json_read_strict_or_discarded(raw);
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

namespace {

const char* space_end(const char* p, const char* const end) {
    while (p < end && json_space(*p)) ++p;
    return p;
}

// Past the string whose opening quote is at p.
const char* string_end(const char* p, const char* const end) {
    for (++p; p < end; ++p) {
        if (*p == '"') return p + 1;
        if (*p == '\\' && p + 1 < end) ++p;  // the escaped character cannot end the string
    }
    return end;
}

// Past the value at p.
const char* value_end(const char* p, const char* const end) {
    if (p == end) return end;
    if (*p == '"') return string_end(p, end);
    if (*p == '{' || *p == '[') {
        std::size_t depth = 0;
        while (p < end) {
            const char c = *p;
            if (c == '"') {
                p = string_end(p, end);
                continue;
            }
            ++p;
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return p;
        }
        return end;
    }
    while (p < end && *p != ',' && *p != '}' && *p != ']' && !json_space(*p)) ++p;
    return p;
}

}  // namespace

JsonItems::JsonItems(std::string_view container) : p_(container.data()), end_(container.data() + container.size()) {
    p_ = space_end(p_, end_);
    if (p_ < end_ && (*p_ == '[' || *p_ == '{')) {
        object_ = *p_++ == '{';
    } else {
        p_ = end_;
    }
}

bool JsonItems::next(std::string_view& name, std::string_view& value) {
    p_ = space_end(p_, end_);
    if (p_ < end_ && *p_ == ',') p_ = space_end(p_ + 1, end_);
    if (p_ == end_ || *p_ == ']' || *p_ == '}') {
        p_ = end_;
        return false;
    }
    name = {};
    if (object_) {
        const char* n = p_;
        p_ = string_end(p_, end_);
        name = std::string_view(n, static_cast<std::size_t>(p_ - n));
        p_ = space_end(p_, end_);
        if (p_ < end_) ++p_;  // the colon
        p_ = space_end(p_, end_);
    }
    const char* v = p_;
    p_ = value_end(p_, end_);
    value = std::string_view(v, static_cast<std::size_t>(p_ - v));
    return true;
}

std::string_view json_name_read(std::string_view raw, std::string& scratch) {
    if (raw.size() < 2) return {};
    const std::string_view inner = raw.substr(1, raw.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return inner;
    json_string_value(raw, scratch);
    return scratch;
}

}  // namespace ovik::core
