/*
 * Parses JSON while noting where each value ended in the text, so that a later complaint about a
 * field can name its line and column. A counting iterator feeds the parser, PlacedSax builds the
 * value and a parallel tree of spots from the parser's events, and RecordAt walks both trees
 * together. The record_ functions then read single values with strict types and fail through
 * RecordAt, which appends the place.
 */
#include "sync/notes/record_json.hpp"

#include <cmath>
#include <iterator>
#include <limits>

#include "core/error.hpp"
#include "core/json_escape.hpp"
#include "core/json_rules.hpp"

namespace ovik::sync {
namespace {

// A record's members, pieces and entries lie within five levels below the root (an entry's
// history inside an item inside a part); deeper values are bodies, which need no places.
constexpr std::size_t kSpotDepth = 5;

// Walks the text for the parser and tells how far it has read, which is what places a value:
// each parser event comes right after the value's last character was read (a number after one
// more, the character that ended it).
struct PlacedReadIter {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    const char* base = nullptr;
    // Shared by all copies, so the count stays right when the parser copies the iterator; it must
    // outlive the parse.
    std::size_t* read = nullptr;

    reference operator*() const { return *p; }
    PlacedReadIter& operator++() {
        ++p;
        *read = static_cast<std::size_t>(p - base);
        return *this;
    }
    PlacedReadIter operator++(int) {
        auto before = *this;
        ++*this;
        return before;
    }
    // Compares the position only, which is all the parser needs to see the end.
    bool operator==(const PlacedReadIter& o) const { return p == o.p; }
};

// The first reason to stop; `end` is the number of bytes read up to it, as json_place takes it.
struct PlacedFault {
    std::string what;
    std::size_t end = 0;
};

// Receives the parser's events and fills a PlacedJson. A handler returns true to go on, or sets
// fault_ and returns false to stop the parse. `open_` and `spots_` are pushed and popped together,
// so their last elements belong to the same innermost container.
class PlacedSax {
public:
    PlacedSax(std::string_view text, PlacedJson& out, const std::size_t& read) : text_(text), out_(out), read_(read) {}

    bool null() { return put(nullptr, read_); }
    bool boolean(bool v) { return put(v, read_); }
    bool number_integer(nlohmann::json::number_integer_t v) { return put(v, number_end()); }
    bool number_unsigned(nlohmann::json::number_unsigned_t v) { return put(v, number_end()); }
    bool number_float(nlohmann::json::number_float_t v, const std::string&) { return put(v, number_end()); }
    bool string(std::string& v) { return put(std::move(v), read_); }
    bool binary(nlohmann::json::binary_t& v) { return put(nlohmann::json::binary(std::move(v)), read_); }

    bool start_object(std::size_t) { return open(nlohmann::json::object()); }
    bool start_array(std::size_t) { return open(nlohmann::json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        // The parser reports keys only inside an object, so the innermost open container is one
        // here.
        auto& members = open_.back()->get_ref<nlohmann::json::object_t&>();
        auto [it, fresh] = members.emplace(k, nlohmann::json());
        // emplace leaves an existing member alone and reports it, which turns a repeated key into
        // an error instead of one value silently winning.
        if (!fresh) {
            fault_ = PlacedFault{"duplicate field `" + k + "`", read_};
            return false;
        }
        member_ = &it->second;
        // Keys are kept in text order, and the value that follows adds its spot to `kids` under
        // the same condition, so keys[i] names kids[i].
        if (JsonSpot* s = spots_.back(); s && open_.size() <= kSpotDepth) s->keys.push_back(std::move(k));
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
        std::string what = e.what();
        // Cuts the library's own prefix and place, since json_place adds the place again in this
        // code's form; a message without ": " is kept whole.
        if (auto pos = what.find(": "); pos != std::string::npos) what = what.substr(pos + 2);
        fault_ = PlacedFault{std::move(what), position};
        return false;
    }

    std::optional<PlacedFault> fault_;

private:
    // After a number the parser has read the character that ended it, unless the text ended.
    std::size_t number_end() const {
        // At the end of the text nothing follows the number, so read_ is already its end: "12"
        // gives 2. In "[12]" the bracket has been read too, read_ is 4 and equals the size, but
        // the last character is no number character, so the end is 3.
        if (read_ == text_.size() && !text_.empty()) {
            const char last = text_.back();
            if ((last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' || last == '+' || last == '-')
                return read_;
        }
        return read_ - 1;
    }

    // The spot a new value gets, if its level has spots.
    JsonSpot* new_spot(std::size_t end) {
        if (open_.empty()) {
            out_.spot.end = end;
            return &out_.spot;
        }
        JsonSpot* parent = spots_.back();
        // A container at level 5 still has a spot, but its members get none; below it the parent
        // is null and stays so.
        if (!parent || open_.size() > kSpotDepth) return nullptr;
        // push_back may move earlier siblings, but those are closed. The pointers held in spots_
        // are the parent and its ancestors, which this does not move.
        parent->kids.push_back(JsonSpot{end, {}, {}});
        return &parent->kids.back();
    }

    template <class V>
    nlohmann::json* place(V&& v) {
        if (open_.empty()) {
            // Parentheses matter: with braces, a json built from another json can end up wrapped
            // in a one-element array.
            out_.value = nlohmann::json(std::forward<V>(v));
            return &out_.value;
        }
        nlohmann::json& top = *open_.back();
        if (top.is_array()) {
            auto& items = top.get_ref<nlohmann::json::array_t&>();
            items.emplace_back(std::forward<V>(v));
            return &items.back();
        }
        *member_ = nlohmann::json(std::forward<V>(v));
        // The member that key() created as null just before; std::map nodes do not move, so the
        // pointer holds while the value is filled in.
        return member_;
    }

    template <class V>
    bool put(V&& v, std::size_t end) {
        new_spot(end);
        place(std::forward<V>(v));
        return true;
    }

    bool open(nlohmann::json container) {
        // Checked before the container is opened, so the nesting never passes the limit, and
        // counted with the new level included.
        if (core::json_too_deep(open_.size() + 1, core::kStrictJsonDepth)) {
            fault_ = PlacedFault{"recursion limit exceeded", read_};
            return false;
        }
        // The end is unknown until close() writes it. The spot must be taken before the push,
        // because new_spot and place look at the parent as the innermost container.
        JsonSpot* s = new_spot(0);
        open_.push_back(place(std::move(container)));
        spots_.push_back(s);
        return true;
    }

    bool close() {
        // Null for containers too deep to have a spot.
        if (JsonSpot* s = spots_.back()) s->end = read_;
        open_.pop_back();
        spots_.pop_back();
        return true;
    }

    std::string_view text_;
    PlacedJson& out_;
    const std::size_t& read_;
    std::vector<nlohmann::json*> open_;
    std::vector<JsonSpot*> spots_;
    nlohmann::json* member_ = nullptr;
};

std::string placed_float_text(double d) {
    std::string t = nlohmann::json(d).dump();
    // Keeps a whole float recognisable as one in messages. A non-finite number dumps as null and
    // gets no ".0".
    if (std::isfinite(d) && t.find_first_of(".eE") == std::string::npos) t += ".0";
    return t;
}

}  // namespace

std::string json_place(std::string_view text, std::size_t end) {
    if (end > text.size()) end = text.size();
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < end; ++i)
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    return " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
}

PlacedJson placed_json_read(std::string_view text) {
    PlacedJson out;
    std::size_t read = 0;
    PlacedSax sax(text, out, read);
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): an iterator pair over the view's own size
    PlacedReadIter first{text.data(), text.data(), &read};
    PlacedReadIter last{text.data() + text.size(), text.data(), &read};
    // The final false lets the parser stop after the first value; what follows it is checked
    // below, so that the message carries this code's wording and place.
    const bool ok = nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json, false);
    if (!ok || sax.fault_) {
        PlacedFault f = sax.fault_.value_or(PlacedFault{"invalid JSON", read});
        throw Error(f.what + json_place(text, f.end));
    }
    // Starts right after the root value and allows white space only. In "{} x" the root ends at 2
    // and the x at index 3 is reported as column 4.
    for (std::size_t i = out.spot.end; i < text.size(); ++i)
        if (!core::json_space(text[i])) throw Error("trailing characters" + json_place(text, i + 1));
    return out;
}

// `i` counts in text order, whereas a json object iterates sorted by key, so the caller must pass
// the value that belongs to spot i. Without a spot the child takes its parent's end, so a message
// still names the nearest known place.
RecordAt RecordAt::child(std::size_t i, nlohmann::json& value) const {
    const JsonSpot* s = spot && i < spot->kids.size() ? &spot->kids[i] : nullptr;
    return RecordAt{text, value, s, s ? s->end : end};
}

void RecordAt::fail(const std::string& what) const {
    // A null view marks a value read without its text, so the message goes out without a place.
    if (text.data() == nullptr) throw Error(what);
    throw Error(what + json_place(text, end));
}

void RecordAt::fail_type(std::string_view expected) const {
    fail("invalid type: " + json_found(v) + ", expected " + std::string(expected));
}

std::string json_found(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        // The parser uses the signed type only for negative numbers, hence two integer cases with
        // the same wording.
        case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + placed_float_text(v.get<double>()) + "`";
        case nlohmann::json::value_t::string: {
            std::string out = "string ";
            core::json_string_append(out, v.get_ref<const std::string&>());
            return out;
        }
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

std::uint64_t record_u64(const RecordAt& at) {
    // The order counts: is_number_integer is also true for unsigned values. What reaches the
    // second test is negative, so -1 is an invalid value, while 1.0 falls through and is an
    // invalid type.
    if (at.v.is_number_unsigned()) return at.v.get<std::uint64_t>();
    if (at.v.is_number_integer()) at.fail("invalid value: " + json_found(at.v) + ", expected u64");
    at.fail_type("u64");
}

std::uint32_t record_u32(const RecordAt& at) {
    if (at.v.is_number_unsigned()) {
        const auto u = at.v.get<std::uint64_t>();
        // Checked before the cast, which would otherwise wrap: 4294967295 passes, 4294967296
        // fails.
        if (u > std::numeric_limits<std::uint32_t>::max()) at.fail("invalid value: " + json_found(at.v) + ", expected u32");
        return static_cast<std::uint32_t>(u);
    }
    if (at.v.is_number_integer()) at.fail("invalid value: " + json_found(at.v) + ", expected u32");
    at.fail_type("u32");
}

std::int64_t record_i64(const RecordAt& at) {
    if (at.v.is_number_unsigned()) {
        const auto u = at.v.get<std::uint64_t>();
        // Non-negative numbers arrive unsigned, so those above 9223372036854775807 must be refused
        // before the cast would turn them negative.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            at.fail("invalid value: " + json_found(at.v) + ", expected i64");
        return static_cast<std::int64_t>(u);
    }
    if (at.v.is_number_integer()) return at.v.get<std::int64_t>();
    at.fail_type("i64");
}

std::string record_text(const RecordAt& at) {
    if (!at.v.is_string()) at.fail_type("a string");
    // Moves the string out of the parsed value, so each text can be read only once.
    return std::move(at.v.get_ref<std::string&>());
}

bool record_bool(const RecordAt& at) {
    if (!at.v.is_boolean()) at.fail_type("a boolean");
    return at.v.get<bool>();
}

namespace {

// Where the element after `i` starts: past the white space and the comma after element i.
std::size_t record_next_start(const RecordAt& at, std::size_t i) {
    if (!at.spot || i >= at.spot->kids.size()) return at.end;
    std::size_t p = at.spot->kids[i].end;
    while (p < at.text.size() && (core::json_space(at.text[p]) || at.text[p] == ',')) ++p;
    // One more than the index, as json_place counts characters read: in "[1, 2]" element 0 ends at
    // 2, the skip stops at index 4 and the result is 5, the column of the 2.
    return p + 1;
}

}  // namespace

void RecordAt::too_long(std::size_t fields) const {
    if (text.data() == nullptr) throw Error("trailing characters");
    // Points at the first element beyond the `fields` expected ones. With 0 fields the index wraps
    // to the largest size_t, which has no spot, so the place falls back to the end of the whole
    // value.
    throw Error("trailing characters" + json_place(text, record_next_start(*this, fields - 1)));
}

}  // namespace ovik::sync
