#pragma once
// Reading the JSON text of a sync record so that a fault can name its place: every value of the
// record's own levels remembers where it ends in the text, and faults are reported as
// "{what} at line {L} column {C}". Records travel between devices, so the text is read strictly:
// a key repeated in any object and nesting beyond core::kStrictJsonDepth are refused.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovik::sync {

// Where a value ends (the offset just past its last character) and, for an object, its keys in
// the order of the text; `kids` follow that order (objects) or the elements' (arrays). Values
// nested deeper than a record's own levels have no spot of their own.
struct JsonSpot {
    std::size_t end = 0;
    std::vector<std::string> keys;
    std::vector<JsonSpot> kids;
};

struct PlacedJson {
    nlohmann::json value;
    JsonSpot spot;
};

// One JSON value, white space only after it. Fails with core::Error: the parser's description,
// "duplicate field `{key}`", "recursion limit exceeded" or "trailing characters", each with its
// place.
PlacedJson placed_json_read(std::string_view text);

// " at line L column C" for the character just before `end` (the last one read).
std::string json_place(std::string_view text, std::size_t end);

// One value of a record being read, with the text it came from for fault places. The value may
// be moved out by the reader that takes it.
struct RecordAt {
    std::string_view text;
    nlohmann::json& v;
    const JsonSpot* spot;  // none below the record's own levels
    std::size_t end;       // the value's own end, or its nearest placed container's

    RecordAt child(std::size_t i, nlohmann::json& value) const;
    [[noreturn]] void fail(const std::string& what) const;
    // "invalid type: {what was found}, expected {expected}".
    [[noreturn]] void fail_type(std::string_view expected) const;
};

// How a value is named in a fault: "null", "boolean `true`", "integer `5`", "floating point
// `1.5`", "string \"x\"", "sequence", "map".
std::string json_found(const nlohmann::json& v);

std::uint64_t record_u64(const RecordAt& at);
std::int64_t record_i64(const RecordAt& at);
std::string record_text(const RecordAt& at);
bool record_bool(const RecordAt& at);
// Each element of an array; "invalid type: ..., expected {expected}" for anything else.
void record_each(const RecordAt& at, std::string_view expected, const std::function<void(const RecordAt&)>& each);
// An array of exactly `n` elements: "invalid length {k}, expected a tuple of size {n}" when
// shorter, "trailing characters" when longer.
void record_tuple(const RecordAt& at, std::size_t n, const std::function<void(std::size_t, const RecordAt&)>& each);

// One member of a record. `required`: a missing member fails in the object form. `null_none`:
// JSON null reads as no value. `seq_default`: the array form may end before this member.
struct RecordField {
    const char* name;
    bool required = true;
    bool null_none = false;
    bool seq_default = false;
};
inline constexpr RecordField record_optional(const char* name) { return {name, false, true, false}; }

// Reads a record given as an object (members in any order, unknown ones passed over) or as an
// array of its members by position. `take` gets each member that has a value, in the order of
// the text. Fails with "missing field `x`", "invalid length {i}, expected struct {name} with {n}
// elements", "trailing characters" or "invalid type: ..., expected struct {name}".
void record_struct(const RecordAt& at, std::string_view name, std::span<const RecordField> fields,
                   const std::function<void(std::size_t, const RecordAt&)>& take);

// Reads a whole text as one record with `read`, which starts at the root value.
template <class Record, class Read>
Record record_read_text(std::string_view text, Read&& read) {
    PlacedJson placed = placed_json_read(text);
    RecordAt root{text, placed.value, &placed.spot, placed.spot.end};
    return read(root);
}

// (Record text is written with core::json_string_append and storage::json_text_value: dump()'s
// bytes, object members in ascending key order at every level.)

}  // namespace ovik::sync
