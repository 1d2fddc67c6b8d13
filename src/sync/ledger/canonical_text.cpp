#include "sync/ledger/canonical_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json_escape.hpp"
#include "core/json_rules.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "sync/ledger/canonical_scalars.hpp"

namespace ovik::sync {

namespace {

// The text is read once into a flat list of nodes in text order (a container counts the nodes
// inside it), then written from that list: only each object's member list is sorted, and
// strings without escapes are copied from the text as they stand, which is their canonical form.
enum class Tag : std::uint8_t { Object, Array, String, EscapedString, Integer, Float, True, False, Null };

struct Node {
    std::uint32_t pos;  // where a scalar's text starts (a string's after its quote)
    std::uint32_t len;  // a scalar's text length; a container's count of nodes inside
    Tag tag;
};

// The first byte from `p` on that is below 0x20, '"', '\\' or not ASCII (or near `end`, where
// the caller goes on byte by byte).
const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed compare: bytes from 0x80 up count as below 0x20.
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)), _mm_cmplt_epi8(v, space));
        if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (end - p >= 8 && !core::json_block_special<true>(p)) p += 8;
    return p;
}

// Byte order of two names, inline: names are short, a call to memcmp costs more than the loop.
bool bytes_below(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return a.size() < b.size();
}

// Reads the text, refusing what the strict reader refuses, and tells `Out` each token: open
// and close of a container (at its bracket), each ',' and ':' (mark), member names and scalars
// (a string by its text between the quotes, with whether an escape in it is not canonical).
// `Out` may stop the reading by answering false.
template <class Out>
class Reader {
public:
    Reader(std::string_view text, int max_depth, Out& out, TopMembers* top = nullptr)
        : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth), out_(out), top_(top) {}

    bool document() {
        if (top_) *top_ = TopMembers();
        // A byte order mark may open the text, as the library's reader allows.
        const std::string_view bom = core::kJsonByteOrderMark;
        if (end_ - p_ >= static_cast<std::ptrdiff_t>(bom.size()) && std::memcmp(p_, bom.data(), bom.size()) == 0)
            p_ += bom.size();
        if (!value()) return false;
        skip_space();
        return p_ == end_;
    }

private:
    void skip_space() {
        if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return;  // compact text
        while (p_ != end_ && core::json_space(*p_)) ++p_;
    }

    bool value() {
        skip_space();
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return container('}', Tag::Object);
            case '[': return container(']', Tag::Array);
            case '"': return string();
            case 't': return literal(Tag::True);
            case 'f': return literal(Tag::False);
            case 'n': return literal(Tag::Null);
            default: return number();
        }
    }

    bool literal(Tag tag) {
        const std::size_t len = core::json_literal(p_, end_);
        if (len == 0) return false;
        p_ += len;
        return out_.scalar(tag, p_ - len, len, false);
    }

    bool container(char close, Tag tag) {
        if (core::json_too_deep(++depth_, max_depth_)) return false;
        const bool top = top_ && depth_ == 1 && tag == Tag::Object;
        if (top) top_->object = true;
        const auto token = out_.open(tag, p_);
        ++p_;
        skip_space();
        if (p_ == end_ || *p_ != close) {
            for (;;) {
                const char* member = p_;
                std::size_t name_len = 0;
                if (tag == Tag::Object) {
                    skip_space();
                    member = p_;
                    if (p_ == end_ || *p_ != '"' || !string(true)) return false;
                    name_len = static_cast<std::size_t>(p_ - member);
                    skip_space();
                    if (p_ == end_ || *p_ != ':') return false;
                    out_.mark(p_++);
                }
                if (!value()) return false;
                if (top)
                    top_->members.push_back(
                        {std::string_view(member, name_len), std::string_view(member, static_cast<std::size_t>(p_ - member))});
                skip_space();
                if (p_ == end_) return false;
                if (*p_ == ',') {
                    out_.mark(p_++);
                    continue;
                }
                if (*p_ != close) return false;
                break;
            }
        }
        out_.close(token, tag, p_++);
        --depth_;
        return true;
    }

    bool string(bool name = false) {
        const char* const start = ++p_;
        bool escaped = false;
        rewrite_ = false;
        for (;;) {
            p_ = skip_plain(p_, end_);
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            if (c == '\\') {
                escaped = true;
                if (!escape()) return false;
            } else if (c < 0x20) {
                return false;
            } else if (c >= 0x80) {
                if (!utf8()) return false;
            } else {
                ++p_;
            }
        }
        const auto len = static_cast<std::size_t>(p_ - start);
        ++p_;
        const Tag tag = escaped ? Tag::EscapedString : Tag::String;
        return name ? out_.name(tag, start, len, rewrite_) : out_.scalar(tag, start, len, rewrite_);
    }

    bool escape() {
        core::JsonEscape e;
        const char* next = core::json_escape_read(p_, end_, e);
        if (!next) return false;
        p_ = next;
        // Canonical only as \u00 and two lower-case digits for a control without a short escape.
        if (e.letter == '/') rewrite_ = true;
        if (e.letter == 'u' && (e.unit >= 0x20 || e.unit == '\b' || e.unit == '\t' || e.unit == '\n' || e.unit == '\f' ||
                                e.unit == '\r' || !e.lower_hex))
            rewrite_ = true;
        return true;
    }

    bool utf8() {
        const std::size_t len = core::json_utf8_length(p_, end_);
        if (len == 0) return false;
        p_ += len;
        return true;
    }

    bool number() {
        const char* const start = p_;
        bool whole = false;
        const char* next = core::json_number_read(p_, end_, whole);
        if (!next) return false;
        p_ = next;
        return out_.scalar(whole ? Tag::Integer : Tag::Float, start, static_cast<std::size_t>(p_ - start), false);
    }

    const char* p_;
    const char* const end_;
    const int max_depth_;
    std::size_t depth_ = 0;
    bool rewrite_ = false;  // an escape of the string being read is not in canonical form
    Out& out_;
    TopMembers* top_;
};

// A string whose text holds escapes (already checked by the reader): its decoded bytes, or,
// with `canonical`, its canonical text with the quotes (the text between escapes is already
// canonical, so only the escapes are rewritten). Appends to `out`.
void decode_string(std::string_view raw, std::string& out, bool canonical = false) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto put = [&](char c) {
        if (!canonical || (c >= 0x20 && c != '"' && c != '\\')) {
            out.push_back(c);
            return;
        }
        switch (c) {
            case '"': out += "\\\""; return;
            case '\\': out += "\\\\"; return;
            case '\b': out += "\\b"; return;
            case '\t': out += "\\t"; return;
            case '\n': out += "\\n"; return;
            case '\f': out += "\\f"; return;
            case '\r': out += "\\r"; return;
            default:
                out += "\\u00";
                out.push_back(kHex[(c >> 4) & 0xf]);
                out.push_back(kHex[c & 0xf]);
        }
    };
    if (canonical) out.push_back('"');
    const auto unit = [&](std::size_t at) {
        int v = 0;
        for (std::size_t i = at; i < at + 4; ++i) v = v * 16 + core::json_hex_digit(raw[i]);
        return v;
    };
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '\\') {
            const auto next = raw.find('\\', i);
            const auto stop = next == std::string_view::npos ? raw.size() : next;
            out.append(raw.substr(i, stop - i));
            i = stop;
            continue;
        }
        const char e = raw[i + 1];
        i += 2;
        switch (e) {
            case 'b': put('\b'); continue;
            case 'f': put('\f'); continue;
            case 'n': put('\n'); continue;
            case 'r': put('\r'); continue;
            case 't': put('\t'); continue;
            case 'u': break;
            default: put(e); continue;
        }
        std::uint32_t cp = static_cast<std::uint32_t>(unit(i));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(unit(i + 2)) - 0xDC00);
            i += 6;
        }
        if (cp < 0x80) put(static_cast<char>(cp));
        else core::append_utf8(out, static_cast<char32_t>(cp));
    }
    if (canonical) out.push_back('"');
}

// A float literal of at most 15 significant digits well inside the normal range reads back
// from exactly those digits, so its canonical form comes from the text without conversion;
// false when the literal is not such.
bool decimal_from_literal(std::string_view lit, std::string& out) {
    std::size_t i = 0;
    const bool negative = lit[0] == '-';
    if (negative) ++i;
    char digits[16];
    std::size_t n = 0;
    int point = 0;          // digits of the integer part that are significant or follow one
    bool leading = true;    // no nonzero digit seen yet
    std::size_t zeros = 0;  // zeros seen since the last nonzero digit (trailing, perhaps)
    bool fraction = false;
    for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
        const char c = lit[i];
        if (c == '.') {
            fraction = true;
            continue;
        }
        if (c == '0') {
            if (leading) {
                if (fraction) --point;
            } else {
                ++zeros;
                if (!fraction) ++point;
            }
            continue;
        }
        if (!fraction) ++point;
        leading = false;
        if (n + zeros + 1 > 15) return false;
        for (; zeros; --zeros) digits[n++] = '0';
        digits[n++] = c;
    }
    long exp10 = 0;
    if (i < lit.size()) {
        ++i;
        bool minus = false;
        if (lit[i] == '+' || lit[i] == '-') minus = lit[i++] == '-';
        if (lit.size() - i > 4) return false;
        for (; i < lit.size(); ++i) exp10 = exp10 * 10 + (lit[i] - '0');
        if (minus) exp10 = -exp10;
    }
    if (n == 0) {
        out += negative ? "-0.0" : "0.0";
        return true;
    }
    const long k = point + exp10;
    if (k <= -300 || k >= 300) return false;
    canonical_decimal(negative, {digits, n}, static_cast<int>(k), out);
    return true;
}

// Whether a float literal already is its canonical text, told from the text alone (as above,
// its at most 15 digits are the shortest): no exponent, no trailing zero in the fraction but a
// lone one, the point after at most 15 digits, and at most four zeros after a leading "0.".
bool float_literal_canonical(std::string_view lit) {
    std::size_t i = lit[0] == '-' ? 1 : 0;
    const std::size_t int_begin = i;
    while (i < lit.size() && core::json_digit(lit[i])) ++i;
    if (i == lit.size() || lit[i] != '.') return false;
    const std::size_t int_len = i - int_begin;
    const bool zero_int = lit[int_begin] == '0';
    const std::size_t frac_begin = ++i;
    while (i < lit.size() && core::json_digit(lit[i])) ++i;
    if (i != lit.size()) return false;
    const std::size_t frac_len = i - frac_begin;
    if (lit.back() == '0') return frac_len == 1 && int_len <= 15;
    if (!zero_int) return int_len + frac_len <= 15;
    std::size_t zeros = 0;
    while (lit[frac_begin + zeros] == '0') ++zeros;
    return zeros <= 4 && frac_len - zeros <= 15;
}

// False for a literal beyond the float range, which the library's reader refuses.
bool float_from_literal(std::string_view lit, std::string& out) {
    if (decimal_from_literal(lit, out)) return true;
    double x = 0;
    const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), x);
    if (r.ec != std::errc()) {
        // Below the range of a float: what the C reader gives (zero or a subnormal), as the
        // library's reader does.
        const std::string copy(lit);
        x = std::strtod(copy.c_str(), nullptr);
    }
    canonical_float(x, out);
    return true;
}

// An integer literal stays one while it fits 64 bits (the text is then already canonical, bar
// "-0"); beyond that it is a float.
bool integer_from_literal(std::string_view lit, std::string& out) {
    const bool negative = lit[0] == '-';
    const std::size_t digits = lit.size() - (negative ? 1 : 0);
    if (digits == 1 && lit.back() == '0') {
        out.push_back('0');
        return true;
    }
    bool fits = digits <= 18;
    if (!fits) {
        const char* const first = lit.data();
        const char* const last = lit.data() + lit.size();
        if (negative) {
            std::int64_t v = 0;
            fits = std::from_chars(first, last, v).ec == std::errc();
        } else {
            std::uint64_t v = 0;
            fits = std::from_chars(first, last, v).ec == std::errc();
        }
    }
    if (fits) {
        out += lit;
        return true;
    }
    return float_from_literal(lit, out);
}

// The canonical text collects in `buf`; with a hash attached, every full chunk goes into it.
struct Sink {
    std::string buf;
    std::optional<core::Sha256Stream> sha;
    static constexpr std::size_t kChunk = 64 * 1024;
    // Back to nothing written, for a second road over the same text.
    void restart() {
        buf.clear();
        if (sha) sha.emplace();
    }
    void feed(const char* p, std::size_t n) {
        sha->update({reinterpret_cast<const std::uint8_t*>(p), n});
    }
    void maybe_flush() {
        if (!sha || buf.size() < kChunk) return;
        feed(buf.data(), buf.size());
        buf.clear();
    }
    // Long text goes to the hash from where it stands rather than through the buffer.
    void append(const char* p, std::size_t n) {
        if (sha && n >= kChunk / 4) {
            feed(buf.data(), buf.size());
            buf.clear();
            feed(p, n);
            return;
        }
        buf.append(p, n);
    }
};

// The list of nodes for the sorting road.
struct TapeOut {
    std::string_view text;  // offsets are counted from its start
    std::vector<Node>& nodes;

    void push(Tag tag, const char* at, std::size_t len) {
        nodes.push_back({static_cast<std::uint32_t>(at - text.data()), static_cast<std::uint32_t>(len), tag});
    }
    std::size_t open(Tag tag, const char*) {
        nodes.push_back({0, 0, tag});
        return nodes.size() - 1;
    }
    void mark(const char*) {}
    void close(std::size_t at, Tag, const char*) {
        nodes[at].len = static_cast<std::uint32_t>(nodes.size() - at - 1);
    }
    bool name(Tag tag, const char* at, std::size_t len, bool) {
        push(tag, at, len);
        return true;
    }
    bool scalar(Tag tag, const char* at, std::size_t len, bool) {
        push(tag, at, len);
        return true;
    }
};

// The outermost object's members, each as the pieces of its canonical text, for the road that
// sorts only them (a deque keeps the copies and their bytes in place).
struct TopPieces {
    struct Member {
        std::string_view name;  // decoded
        std::vector<std::string_view> pieces;
    };
    bool object = false;
    std::vector<Member> members;
    std::deque<std::string> owned;

    // The object's canonical text, members in order (the later of a repeated name wins unless
    // repeats are refused), into `sink`; false for a refused repeat.
    bool write(core::JsonRepeats repeats, Sink& sink) {
        std::vector<std::size_t> order(members.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return members[a].name < members[b].name; });
        sink.buf.push_back('{');
        bool first = true;
        for (std::size_t k = 0; k < order.size(); ++k) {
            const Member& m = members[order[k]];
            if (k + 1 < order.size() && members[order[k + 1]].name == m.name) {
                if (repeats == core::JsonRepeats::Refuse) return false;
                continue;  // a later one of the same name follows
            }
            if (!first) sink.buf.push_back(',');
            first = false;
            for (const std::string_view piece : m.pieces) {
                sink.append(piece.data(), piece.size());
                sink.maybe_flush();
            }
        }
        sink.buf.push_back('}');
        return true;
    }
};

// The road for text whose members already stand in canonical order, as text this system
// writes does: the canonical text is written while reading, mostly as runs of the text itself
// (whitespace, non-canonical escapes and numbers break a run). It stops, with `unsorted`, at
// the first member name that is not above the one before it.
class StreamOut {
public:
    // With `top`, the outermost object's members are not written in order: each member's
    // canonical text ("name":value) is noted apart in `top`, as views of the text where it
    // stands as it is and as copies where it was rewritten, for the caller to write in order.
    explicit StreamOut(Sink& sink, TopPieces* top = nullptr) : sink_(sink), top_(top) {}

    bool unsorted = false;
    bool unsorted_at_top = false;  // the first name out of order was one of the outermost object's

    [[gnu::always_inline]] std::size_t open(Tag tag, const char* at) {
        ++depth_;
        if (tag == Tag::Object) names_.emplace_back();
        if (top_ && depth_ == 1) {
            top_->object = tag == Tag::Object;
            if (top_->object) return 0;
        }
        keep(at, at + 1);
        return 0;
    }
    [[gnu::always_inline]] void mark(const char* at) {
        if (top_ && depth_ == 1 && top_->object && *at == ',') {
            end_member();
            return;
        }
        keep(at, at + 1);
    }
    [[gnu::always_inline]] void close(std::size_t, Tag tag, const char* at) {
        if (tag == Tag::Object) names_.pop_back();
        if (top_ && depth_ == 1 && top_->object) {
            end_member();
            --depth_;
            return;
        }
        --depth_;
        keep(at, at + 1);
    }
    bool name(Tag tag, const char* at, std::size_t len, bool rewrite) {
        Last& last = names_.back();
        std::string_view name(at, len);
        if (tag == Tag::EscapedString) {
            decoded_.clear();
            decode_string(name, decoded_);
            name = decoded_;
        }
        if (top_ && depth_ == 1) {
            TopPieces::Member& m = top_->members.emplace_back();
            m.name = tag == Tag::EscapedString ? std::string_view(top_->owned.emplace_back(decoded_)) : name;
            return scalar(tag, at, len, rewrite);
        }
        if (last.any && !bytes_below(last.name, name)) {
            unsorted = true;
            unsorted_at_top = depth_ == 1;
            return false;
        }
        last.any = true;
        if (tag == Tag::EscapedString) {
            last.own = decoded_;
            last.name = last.own;
        } else {
            last.name = name;
        }
        return scalar(tag, at, len, rewrite);
    }
    // The common cases inline, the rest in rewritten().
    [[gnu::always_inline]] bool scalar(Tag tag, const char* at, std::size_t len, bool rewrite) {
        if (tag == Tag::String || (tag == Tag::EscapedString && !rewrite)) {
            keep(at - 1, at + len + 1);
        } else if (tag == Tag::True || tag == Tag::False || tag == Tag::Null ||
                   (tag == Tag::Integer && len <= 18 && !(len == 2 && at[0] == '-'))) {
            keep(at, at + len);
        } else {
            return rewritten(tag, at, len);
        }
        return true;
    }
    void finish() { end_run(); }

private:
    bool rewritten(Tag tag, const char* at, std::size_t len) {
        const std::string_view text(at, len);
        switch (tag) {
            case Tag::EscapedString:
                end_run();
                decode_string(text, sink_.buf, true);
                return true;
            case Tag::Integer:
                number_.clear();
                integer_from_literal(text, number_);
                break;
            case Tag::Float:
                if (float_literal_canonical(text)) {
                    keep(at, at + len);
                    return true;
                }
                number_.clear();
                float_from_literal(text, number_);
                break;
            default: keep(at, at + len); return true;
        }
        if (number_ == text) {
            keep(at, at + len);
        } else {
            end_run();
            sink_.buf += number_;
        }
        return true;
    }

    struct Last {
        bool any = false;
        std::string_view name;
        std::string own;  // the decoded name, when it held escapes
    };

    // Bytes [from, to) of the text are canonical output as they stand. Called for nearly
    // every byte of compact text: kept inline.
    [[gnu::always_inline]] void keep(const char* from, const char* to) {
        if (from != run_end_ || run_end_ - run_begin_ >= static_cast<std::ptrdiff_t>(Sink::kChunk)) {
            end_run();
            run_begin_ = from;
        }
        run_end_ = to;
    }
    void end_run() {
        const auto n = static_cast<std::size_t>(run_end_ - run_begin_);
        if (top_ && depth_ >= 1 && top_->object) {
            // Inside a member: a long run is noted where it stands, a short one copied.
            if (n >= kViewRun) {
                keep_copied();
                top_->members.back().pieces.emplace_back(run_begin_, n);
            } else if (n) {
                sink_.buf.append(run_begin_, n);
            }
            run_begin_ = run_end_;
            return;
        }
        if (n) sink_.append(run_begin_, n);
        run_begin_ = run_end_;
        sink_.maybe_flush();
    }
    // What was written into the buffer becomes the current member's next piece.
    void keep_copied() {
        if (sink_.buf.empty() || top_->members.empty()) return;
        const std::string& own = top_->owned.emplace_back(std::move(sink_.buf));
        sink_.buf.clear();
        top_->members.back().pieces.emplace_back(own);
    }
    void end_member() {
        end_run();
        keep_copied();
    }

    static constexpr std::size_t kViewRun = 256;

    Sink& sink_;
    TopPieces* top_;
    std::size_t depth_ = 0;  // open containers
    const char* run_begin_ = nullptr;
    const char* run_end_ = nullptr;
    std::deque<Last> names_;  // the last name of each open object (a deque keeps them in place)
    std::string decoded_;
    std::string number_;
};

struct Member {
    std::string_view name;    // decoded
    std::uint32_t name_node;  // the name's string node; its value node follows it
};

class Writer {
public:
    Writer(std::string_view text, const std::vector<Node>& nodes, core::JsonRepeats repeats, Sink& sink)
        : text_(text), nodes_(nodes), repeats_(repeats), sink_(sink) {}

    bool write(std::uint32_t at) {
        const Node& node = nodes_[at];
        switch (node.tag) {
            case Tag::Object: return object(at);
            case Tag::Array: {
                sink_.buf.push_back('[');
                const std::uint32_t end = at + 1 + node.len;
                for (std::uint32_t i = at + 1; i < end; i = after(i)) {
                    if (i != at + 1) sink_.buf.push_back(',');
                    if (!write(i)) return false;
                    sink_.maybe_flush();
                }
                sink_.buf.push_back(']');
                return true;
            }
            case Tag::String: sink_.append(text_.data() + node.pos - 1, node.len + 2); return true;
            case Tag::EscapedString: decode_string(raw(node), sink_.buf, true); return true;
            case Tag::Integer: return integer_from_literal(raw(node), sink_.buf);
            case Tag::Float: return float_from_literal(raw(node), sink_.buf);
            case Tag::True: sink_.buf += "true"; return true;
            case Tag::False: sink_.buf += "false"; return true;
            case Tag::Null: sink_.buf += "null"; return true;
        }
        return false;
    }

private:
    std::string_view raw(const Node& node) const { return text_.substr(node.pos, node.len); }
    std::uint32_t after(std::uint32_t at) const {
        const Node& node = nodes_[at];
        return node.tag == Tag::Object || node.tag == Tag::Array ? at + 1 + node.len : at + 1;
    }

    std::string_view name_of(std::uint32_t at) {
        const Node& node = nodes_[at];
        if (node.tag == Tag::String) return raw(node);
        decode_string(raw(node), decoded_.emplace_back());
        return decoded_.back();
    }

    bool object(std::uint32_t at) {
        const std::size_t base = members_.size();
        const std::uint32_t end = at + 1 + nodes_[at].len;
        for (std::uint32_t i = at + 1; i < end; i = after(i + 1)) members_.push_back({name_of(i), i});
        const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
        const auto by_name = [](const Member& a, const Member& b) { return a.name < b.name; };
        const auto strictly = [](const Member& a, const Member& b) { return !(a.name < b.name); };
        if (std::adjacent_find(first, members_.end(), strictly) != members_.end()) {
            // Out of order or repeated: sort, keeping repeats in text order so the last wins.
            std::stable_sort(first, members_.end(), by_name);
            const auto same = [](const Member& a, const Member& b) { return a.name == b.name; };
            if (std::adjacent_find(first, members_.end(), same) != members_.end()) {
                if (repeats_ == core::JsonRepeats::Refuse) return false;
                std::reverse(first, members_.end());
                members_.erase(std::unique(first, members_.end(), same), members_.end());
                std::reverse(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end());
            }
        }
        sink_.buf.push_back('{');
        const std::size_t count = members_.size() - base;
        for (std::size_t m = 0; m < count; ++m) {
            // The list may grow (and move) while a member's value is written: copy first.
            const Member member = members_[base + m];
            if (m) sink_.buf.push_back(',');
            if (!write(member.name_node)) return false;
            sink_.buf.push_back(':');
            if (!write(member.name_node + 1)) return false;
            sink_.maybe_flush();
        }
        sink_.buf.push_back('}');
        members_.resize(base);
        return true;
    }

    std::string_view text_;
    const std::vector<Node>& nodes_;
    core::JsonRepeats repeats_;
    Sink& sink_;
    std::vector<Member> members_;     // the member lists of the objects being written, innermost last
    std::deque<std::string> decoded_;  // names that held escapes (a deque keeps them in place)
};

bool canonicalise(std::string_view text, core::JsonRepeats repeats, int max_depth, Sink& sink,
                  TopMembers* top = nullptr) {
    // Node positions and counts are 32 bits wide in part.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
    bool at_top = false;
    {
        StreamOut out(sink);
        if (Reader<StreamOut>(text, max_depth, out, top).document()) {
            out.finish();
            return true;
        }
        if (!out.unsorted) return false;
        at_top = out.unsorted_at_top;
    }
    sink.restart();
    if (at_top) {
        // Only the outermost object's members out of order, perhaps (text a delta save writes
        // puts its messages last): the members are read in the stream road and sorted alone.
        TopPieces pieces;
        Sink scratch;
        StreamOut out(scratch, &pieces);
        if (Reader<StreamOut>(text, max_depth, out, top).document()) {
            out.finish();
            return pieces.write(repeats, sink);
        }
        if (!out.unsorted) return false;
    }
    std::vector<Node> nodes;
    nodes.reserve(text.size() / 12 + 4);
    TapeOut tape{text, nodes};
    if (!Reader<TapeOut>(text, max_depth, tape, top).document()) return false;
    return Writer(text, nodes, repeats, sink).write(0);
}

}  // namespace

std::optional<std::string> canonical_json_of_text(std::string_view text, core::JsonRepeats repeats, int max_depth) {
    Sink sink;
    sink.buf.reserve(text.size());
    if (!canonicalise(text, repeats, max_depth, sink)) return std::nullopt;
    return std::move(sink.buf);
}

std::optional<std::string> content_hash_of_text(std::string_view text, core::JsonRepeats repeats, int max_depth,
                                                TopMembers* top) {
    Sink sink;
    sink.sha.emplace();
    sink.buf.reserve(std::min(text.size() + 64, Sink::kChunk * 2));
    if (!canonicalise(text, repeats, max_depth, sink, top)) return std::nullopt;
    sink.feed(sink.buf.data(), sink.buf.size());
    return sink.sha->final_hex();
}

std::optional<std::string> TopMembers::text_without(std::string_view name) const {
    if (!object) return std::nullopt;
    std::string out = "{";
    for (const TopMember& m : members) {
        // The name as written, quotes included: one with an escape may spell `name` otherwise.
        const std::string_view raw = m.name.substr(1, m.name.size() - 2);
        if (raw.find('\\') != std::string_view::npos) return std::nullopt;
        if (raw == name) continue;
        if (out.size() > 1) out.push_back(',');
        out += m.text;
    }
    out.push_back('}');
    return out;
}

}  // namespace ovik::sync
