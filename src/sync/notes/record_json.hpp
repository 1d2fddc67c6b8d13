#pragma once
// Reading the JSON text of a sync record so that a fault can name its place: every value of the
// record's own levels remembers where it ends in the text, and faults are reported as
// "{what} at line {L} column {C}". Records travel between devices, so the text is read strictly:
// a key repeated in any object and nesting beyond core::kStrictJsonDepth are refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/record_decode.hpp"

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

// One value of a record being read, with the text it came from for fault places: the source
// ipc::read_record walks for sync's records. Members are taken in the order of the text, and an
// array longer than the record is refused ("trailing characters") once its fields are read. The
// value may be moved out by the reader that takes it.
struct RecordAt {
    static constexpr bool text_order = true;
    static constexpr bool length_first = false;

    std::string_view text;  // none (no data) for a value parsed already: faults have no place
    nlohmann::json& v;
    const JsonSpot* spot;  // none below the record's own levels
    std::size_t end;       // the value's own end, or its nearest placed container's

    RecordAt child(std::size_t i, nlohmann::json& value) const;
    [[noreturn]] void fail(const std::string& what) const;
    // "invalid type: {what was found}, expected {expected}".
    [[noreturn]] void fail_type(std::string_view expected) const;
    // "trailing characters", placed where the element after the first `fields` starts.
    [[noreturn]] void too_long(std::size_t fields) const;

    bool is_object() const { return v.is_object(); }
    bool is_array() const { return v.is_array(); }
    bool is_null() const { return v.is_null(); }
    std::size_t size() const { return v.size(); }
    RecordAt element(std::size_t i) const { return child(i, v.get_ref<nlohmann::json::array_t&>()[i]); }
    // f(key, value) for each member in the order of the text.
    template <class F>
    void members(F&& f) const;
    // One value: u64, u32, i64, a string, a boolean, any JSON (moved out), a vector ("a sequence"), a
    // map of strings ("a map"), an optional (null for none), a pair ("a tuple of size 2") or a
    // listed record.
    template <class M>
    M take() const;
};

// How a value is named in a fault: "null", "boolean `true`", "integer `5`", "floating point
// `1.5`", "string \"x\"", "sequence", "map".
std::string json_found(const nlohmann::json& v);

std::uint64_t record_u64(const RecordAt& at);
std::uint32_t record_u32(const RecordAt& at);
std::int64_t record_i64(const RecordAt& at);
std::string record_text(const RecordAt& at);
bool record_bool(const RecordAt& at);

// A pair travels as the array of its two values.
template <class P>
struct RecordPair {
    static constexpr std::string_view name = "pair";
    static constexpr ipc::Form form = ipc::Form::Tuple;
    static constexpr auto fields = std::tuple{ipc::field::required("0", &P::first), ipc::field::required("1", &P::second)};
};

template <class F>
void RecordAt::members(F&& f) const {
    auto& all = v.get_ref<nlohmann::json::object_t&>();
    if (spot && !spot->keys.empty()) {
        for (std::size_t k = 0; k < spot->keys.size(); ++k) f(std::string_view(spot->keys[k]), child(k, all.at(spot->keys[k])));
    } else {
        // No places below this level: every fault falls back to the object's.
        for (auto& [key, value] : all) f(std::string_view(key), child(all.size(), value));
    }
}

template <class M>
M RecordAt::take() const {
    if constexpr (std::is_same_v<M, std::uint64_t>) {
        return record_u64(*this);
    } else if constexpr (std::is_same_v<M, std::uint32_t>) {
        return record_u32(*this);
    } else if constexpr (std::is_same_v<M, std::int64_t>) {
        return record_i64(*this);
    } else if constexpr (std::is_same_v<M, std::string>) {
        return record_text(*this);
    } else if constexpr (std::is_same_v<M, bool>) {
        return record_bool(*this);
    } else if constexpr (std::is_same_v<M, nlohmann::json>) {
        return std::move(v);
    } else if constexpr (ipc::record_detail::is_vector<M>) {
        if (!v.is_array()) fail_type("a sequence");
        M out;
        out.reserve(size());
        for (std::size_t i = 0; i < size(); ++i) out.push_back(element(i).template take<typename M::value_type>());
        return out;
    } else if constexpr (ipc::record_detail::is_text_map<M>) {
        if (!v.is_object()) fail_type("a map");
        M out;
        members([&](std::string_view key, const RecordAt& value) { out[std::string(key)] = value.template take<typename M::mapped_type>(); });
        return out;
    } else if constexpr (ipc::record_detail::is_optional<M>) {
        if (v.is_null()) return std::nullopt;
        return take<typename M::value_type>();
    } else if constexpr (ipc::record_detail::is_pair<M>) {
        return ipc::read_record<M, RecordPair<M>>(*this);
    } else {
        return ipc::read_record<M>(*this);
    }
}

// Reads a whole text as one value of type R.
template <class R>
R record_read(std::string_view text) {
    PlacedJson placed = placed_json_read(text);
    RecordAt root{text, placed.value, &placed.spot, placed.spot.end};
    return root.take<R>();
}

// Reads one value of type R out of a value already parsed (the live messages are read whole
// first), taking its contents over: the rules and texts of record_read, without places.
template <class R>
R record_take(nlohmann::json& value) {
    RecordAt root{{}, value, nullptr, 0};
    return root.take<R>();
}

// (Record text is written with core::json_string_append and storage::json_text_value: dump()'s
// bytes, object members in ascending key order at every level.)

}  // namespace ovik::sync
