#pragma once
// Checking JSON text that is passed on as it is (a progress line or a server-sent event relayed
// to the page) without building a document: one pass over the bytes, no allocation for the
// documents such streams carry.
#include <span>
#include <string>
#include <string_view>

#include "core/json_strict.hpp"

namespace ovik::core {

// True when json_read_strict(text, max_depth) would take `text`: one value, RFC 8259 syntax,
// well-formed UTF-8 and escapes (no lone surrogate), finite numbers, no key repeated within an
// object, at most `max_depth` levels of arrays and objects, no NUL byte, and (unlike the reader,
// which skips one) no byte-order mark: the text can stand inside another document. When `text` is an
// object, found[i] is then the raw text of its top-level member names[i] (a string keeps its
// quotes and escapes) or empty when it has none.
bool json_check_strict(std::string_view text, std::span<const std::string_view> names = {},
                       std::span<std::string_view> found = {}, int max_depth = kStrictJsonDepth);

// The text of a JSON string value as json_check_strict() found it (quotes included), when it
// is one: quotes stripped, escapes read.
bool json_string_value(std::string_view raw, std::string& out);

// The items of an array, or the members of an object, whose text json_check_strict() took (the
// whole text, a member it found, or a value met on the way), each as its raw text: reading a
// few fields of a long listing without building its document. Other text is walked without
// reading past its end, to no particular answer.
class JsonItems {
public:
    explicit JsonItems(std::string_view container);
    // The next item (`name` left empty) or member (`name` with its quotes and escapes); false
    // past the last.
    bool next(std::string_view& name, std::string_view& value);

private:
    const char* p_;
    const char* end_;
    bool object_ = false;
};

// A member's raw name, as JsonItems gives it, read: a view of its own text, or of `scratch`
// when it holds escapes.
std::string_view json_name_read(std::string_view raw, std::string& scratch);

}  // namespace ovik::core
