/*
 * Feeds JSON to ArgDecoder and compares the decoded struct, or the decoder's error text, with an
 * exact string. The Record specialisations list the fields of small structs and give each a kind
 * (required, optional, defaulted or nullable); the decoder fills the struct from that list or
 * throws DecodeError. Both tests flatten success and failure into one string, so a case is just an
 * input and the text it must give. The order of the fields in a tuple matters: it is their place
 * in the array form and the order in which present fields are read.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ipc/record_decode.hpp"

namespace {

using ovik::ipc::Json;

// Read only from an object.
struct Part {
    std::string key;
    std::int64_t n = 0;
};

// Every kind of field, and an array form where a required field follows an optional one.
struct Order {
    std::string id;
    std::optional<std::string> label;
    // Unsigned and 32 bits wide, so -1 must be reported as out of range instead of wrapping to a
    // large count.
    std::uint32_t count = 0;
    // The initialiser is true, unlike a plain zeroed bool, so the defaults case shows that an
    // absent field ends up with the struct's own initial value.
    bool flag = true;
    std::vector<std::string> tags;
    std::map<std::string, Part> parts;
    std::optional<Part> main;
};

// Only an array of exactly its two values.
struct Span {
    std::int64_t from = 0;
    std::int64_t to = 0;
};

// A nullable field: left out of an object, but the array form still holds it.
struct Slot {
    std::string id;
    std::optional<Span> span;
};

}  // namespace

// The specialisations stand outside the unnamed namespace, because a template can be specialised
// only from a namespace that encloses it, and before the decode calls, which would otherwise
// instantiate the primary template.
template <>
struct ovik::ipc::Record<Span> {
    static constexpr std::string_view name = "Span";
    static constexpr Form form = Form::Tuple;
    // Only position counts here: the first value goes to from and the second to to. An object is
    // refused even when it carries both names.
    static constexpr auto fields = std::tuple{field::required("from", &Span::from), field::required("to", &Span::to)};
};

template <>
struct ovik::ipc::Record<Slot> {
    static constexpr std::string_view name = "Slot";
    // Opts in to the array form beside the object form. Part leaves this out, so ["m"] is refused
    // for it with "expected struct Part".
    static constexpr bool positional = true;
    // In an array a nullable field must have its place, if only as null: ["a", null] decodes,
    // while ["a"] fails with length 1. In an object the key may be missing.
    static constexpr auto fields = std::tuple{field::required("id", &Slot::id), field::nullable("span", &Slot::span)};
};

template <>
struct ovik::ipc::Record<Part> {
    static constexpr std::string_view name = "Part";
    static constexpr auto fields = std::tuple{
        field::required("key", &Part::key),
        field::defaulted("n", &Part::n),
    };
};

template <>
struct ovik::ipc::Record<Order> {
    static constexpr std::string_view name = "Order";
    static constexpr bool positional = true;
    // An array may stop once the last required field is filled: ["a", null, 1] reaches count at
    // index 2, and the four fields after it fall back to their defaults or to empty.
    static constexpr auto fields = std::tuple{
        field::required("id", &Order::id),
        field::optional("label", &Order::label),
        field::required("count", &Order::count),
        field::defaulted("flag", &Order::flag),
        field::defaulted("tags", &Order::tags),
        field::defaulted("parts", &Order::parts),
        field::optional("main", &Order::main),
    };
};

namespace {

Json describe(const Part& p) { return Json{{"key", p.key}, {"n", p.n}}; }

// The decoded record as JSON, or the decoder's error text.
std::string outcome(const Json& input) {
    try {
        // Only DecodeError becomes text; another exception type would escape and fail the test.
        const Order o = ovik::ipc::ArgDecoder<Order>::decode(input);
        // Starts as an empty object so that a record without parts prints {} and not null.
        Json parts = Json::object();
        for (const auto& [k, p] : o.parts) parts[k] = describe(p);
        // Members are listed in field order but dumped sorted by key, which is why the expected
        // texts begin with count.
        return Json{{"id", o.id},
                    {"label", o.label ? Json(*o.label) : Json(nullptr)},
                    {"count", o.count},
                    {"flag", o.flag},
                    {"tags", o.tags},
                    {"parts", parts},
                    {"main", o.main ? describe(*o.main) : Json(nullptr)}}
            .dump();
    } catch (const ovik::ipc::DecodeError& e) {
        return e.what();
    }
}

const std::string kDefaults =
    R"({"count":1,"flag":true,"id":"a","label":null,"main":null,"parts":{},"tags":[]})";
// The n of main is 0 because the inputs give only its key, so a nested default is checked as well.
const std::string kFull =
    R"({"count":2,"flag":false,"id":"a","label":"L","main":{"key":"m","n":0},"parts":{"p":{"key":"k","n":3}},"tags":["t"]})";

TEST(RecordDecode, ReadsObjectsAndArraysWithTheScalarTexts) {
    const Json part = {{"key", "k"}, {"n", 3}};
    // The JSON library reads a braced list of string-keyed pairs as an object and other braced
    // lists as an array, so {{"p", part}} is a map and {"t"} a list. Json::array settles the outer
    // level.
    const Json full_array = Json::array({"a", "L", 2, false, {"t"}, {{"p", part}}, {{"key", "m"}}});
    // The length in a short array's error is the index of the required field that was not reached:
    // [] stops at id, index 0, while ["a"] passes the optional label and stops at count, index 2.
    // Excess is reported before the values are looked at: the array of eight starts with a wrong
    // 5, yet the error names length 8.
    const struct {
        Json input;
        std::string expected;
    } cases[] = {
        // Object form.
        {{{"id", "a"}, {"label", "L"}, {"count", 2}, {"flag", false}, {"tags", {"t"}}, {"parts", {{"p", part}}}, {"main", {{"key", "m"}}}}, kFull},
        {{{"id", "a"}, {"count", 1}}, kDefaults},
        {{{"id", "a"}, {"count", 1}, {"label", nullptr}, {"main", nullptr}}, kDefaults},
        {{{"id", "a"}, {"count", 1}, {"unknown", {1, 2}}}, kDefaults},
        {{{"count", 1}}, "missing field `id`"},
        {Json::object(), "missing field `id`"},
        // Present fields are read, in the listed order, before a missing one is reported.
        {{{"id", "a"}, {"flag", "no"}}, "invalid type: string \"no\", expected a boolean"},
        {{{"id", 5}, {"flag", "no"}, {"count", 1}}, "invalid type: integer `5`, expected a string"},
        {{{"id", "a"}}, "missing field `count`"},
        // A defaulted field is not optional: null is a wrong type.
        {{{"id", "a"}, {"count", 1}, {"flag", nullptr}}, "invalid type: null, expected a boolean"},
        {{{"id", "a"}, {"count", -1}}, "invalid value: integer `-1`, out of range"},
        {{{"id", "a"}, {"count", 1.5}}, "invalid type: floating point `1.5`, expected an integer"},
        {{{"id", "a"}, {"count", 1}, {"label", 7}}, "invalid type: integer `7`, expected a string"},
        {{{"id", "a"}, {"count", 1}, {"tags", "t"}}, "invalid type: string \"t\", expected a sequence"},
        {{{"id", "a"}, {"count", 1}, {"tags", {1}}}, "invalid type: integer `1`, expected a string"},
        {{{"id", "a"}, {"count", 1}, {"parts", {1}}}, "invalid type: sequence, expected a map"},
        // Nested records, in a map and as an optional field.
        {{{"id", "a"}, {"count", 1}, {"parts", {{"p", "x"}}}}, "invalid type: string \"x\", expected struct Part"},
        {{{"id", "a"}, {"count", 1}, {"parts", {{"p", Json::object()}}}}, "missing field `key`"},
        {{{"id", "a"}, {"count", 1}, {"main", {{"key", true}}}}, "invalid type: boolean `true`, expected a string"},
        {{{"id", "a"}, {"count", 1}, {"main", {"m"}}}, "invalid type: sequence, expected struct Part"},
        // Neither an object nor an array.
        {"x", "invalid type: string \"x\", expected struct Order"},
        {nullptr, "invalid type: null, expected struct Order"},
        {7, "invalid type: integer `7`, expected struct Order"},
        // Array form.
        {full_array, kFull},
        {Json::array({"a", nullptr, 1}), kDefaults},
        {Json::array(), "invalid length 0, expected struct Order with 7 elements"},
        // A short array fails at the required field it lacks, not at its own length.
        {Json::array({"a"}), "invalid length 2, expected struct Order with 7 elements"},
        {Json::array({5}), "invalid type: integer `5`, expected a string"},
        {Json::array({"a", nullptr, 1, nullptr}), "invalid type: null, expected a boolean"},
        {Json::array({5, nullptr, 1, true, Json::array(), Json::object(), nullptr, 0}),
         "invalid length 8, expected fewer elements in array"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << c.input.dump();
}

TEST(RecordDecode, TuplesAndNullableFields) {
    // Renders a Slot as its id followed by "from..to", or by "-" when the span is empty, so a null
    // or absent span cannot be confused with 0..0.
    auto slot = [](const Json& input) -> std::string {
        try {
            const Slot s = ovik::ipc::ArgDecoder<Slot>::decode(input);
            return s.id + (s.span ? " " + std::to_string(s.span->from) + ".." + std::to_string(s.span->to) : " -");
        } catch (const ovik::ipc::DecodeError& e) {
            return e.what();
        }
    };
    // Errors inside the span come out unchanged, with no mention of Slot around them. Its length
    // errors follow the same rule as above: [1] lacks index 1, and [1, 2, 3] is too long.
    const struct {
        Json input;
        std::string expected;
    } cases[] = {
        {{{"id", "a"}, {"span", {1, 2}}}, "a 1..2"},
        {{{"id", "a"}}, "a -"},
        {{{"id", "a"}, {"span", nullptr}}, "a -"},
        {Json::array({"a", {1, 2}}), "a 1..2"},
        {Json::array({"a", nullptr}), "a -"},
        {Json::array({"a"}), "invalid length 1, expected struct Slot with 2 elements"},
        {{{"id", "a"}, {"span", {{"from", 1}, {"to", 2}}}}, "invalid type: map, expected a tuple of size 2"},
        {{{"id", "a"}, {"span", {1}}}, "invalid length 1, expected a tuple of size 2"},
        {{{"id", "a"}, {"span", {1, 2, 3}}}, "invalid length 3, expected fewer elements in array"},
        {{{"id", "a"}, {"span", {1, "2"}}}, "invalid type: string \"2\", expected an integer"},
    };
    for (const auto& c : cases) EXPECT_EQ(slot(c.input), c.expected) << c.input.dump();
}

}  // namespace
