#pragma once
// Records decoded from a field list. A record states its fields once, next to its struct, by
// specialising ipc::Record:
//
//   template <>
//   struct ipc::Record<models::NativeFetchReq> {
//       static constexpr std::string_view name = "NativeFetchReq";
//       static constexpr bool positional = true;  // also read from an array, in field order
//       static constexpr auto fields = std::tuple{
//           ipc::field::required("url", &models::NativeFetchReq::url),
//           ipc::field::optional("method", &models::NativeFetchReq::method),
//           ipc::field::defaulted("headers", &models::NativeFetchReq::headers),
//       };
//   };
//
// One engine, read_record, walks those fields over a source: where the values are and how a
// fault is named and placed. Two sources exist: JsonSource below (command arguments: a parsed
// value, bare texts, each field through its own ArgDecoder so a field's error is exactly the
// scalar's text) and sync's RecordAt (record texts from other devices: faults carry their place).
// The rules they share: an object is read by key, unknown keys passed over; when `positional`,
// an array by position; a missing required field is reported once every present field has been
// read; a short array fails at the first field it lacks that may not be left out. Records nest:
// a field whose type is itself a Record (or a vector or map of one) decodes the same way.
//
// A source is a small type with:
//   text_order     object members taken in the order of the text (else in field order)
//   length_first   an array longer than the fields refused before any element is read
//   is_object() is_array() is_null() size() element(i)
//   members(f)     f(key, value) for each member, in the text's order     (text_order)
//   member(key)    the member's value, or nothing                          (otherwise)
//   take<M>()      one value as M
//   fail(what) fail_type(expected) too_long(fields)   throw, named and placed the source's way
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ipc/arg_decode.hpp"

namespace ovik::ipc {

// Specialised per record; the primary stays undefined, so only listed records decode this way.
template <class R>
struct Record;

enum class Presence {
    Required,   // absent fails with "missing field `name`"
    Optional,   // a std::optional member: absent or null leaves it empty; an array may end before it
    Nullable,   // the same, except that the array form must still hold it (null for none)
    Defaulted,  // absent keeps the struct's own default (an array may end before it); present is
                // read strictly, null too
};

// Struct: an object by key (and an array when `positional`). Tuple: only an array holding
// exactly its fields, named "a tuple of size N".
enum class Form { Struct, Tuple };

template <class R, class M>
struct Field {
    std::string_view name;
    M R::*member;
    Presence presence;
    // For a vector: the most elements it may hold; a longer array fails before any element is
    // read ("invalid length {n}, expected at most {most} elements").
    std::size_t most = static_cast<std::size_t>(-1);

    constexpr Field at_most(std::size_t n) const {
        Field f = *this;
        f.most = n;
        return f;
    }
};

namespace field {

template <class R, class M>
constexpr Field<R, M> required(std::string_view name, M R::*member) {
    return {name, member, Presence::Required};
}

template <class R, class M>
constexpr Field<R, std::optional<M>> optional(std::string_view name, std::optional<M> R::*member) {
    return {name, member, Presence::Optional};
}

template <class R, class M>
constexpr Field<R, std::optional<M>> nullable(std::string_view name, std::optional<M> R::*member) {
    return {name, member, Presence::Nullable};
}

template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view name, M R::*member) {
    return {name, member, Presence::Defaulted};
}

}  // namespace field

template <class R>
concept ListedRecord = requires {
    { Record<R>::name } -> std::convertible_to<std::string_view>;
    Record<R>::fields;
};

namespace record_errors {

std::string missing_field_text(std::string_view field);
// "invalid length {index}, expected {expected}".
std::string too_short_text(std::size_t index, std::string_view expected);
// "invalid length {length}, expected at most {most} elements".
std::string too_many_text(std::size_t length, std::size_t most);
// "struct {record}" (or with " with {fields} elements"), "a tuple of size {fields}".
std::string expected_text(Form form, std::string_view record, std::size_t fields, bool with_length);

[[noreturn]] void not_a_record(const Json& j, std::string_view record);
[[noreturn]] void missing_field(std::string_view field);
// An array that ends before the required field at `index`.
[[noreturn]] void too_short(std::size_t index, std::string_view record, std::size_t fields);
[[noreturn]] void too_long(std::size_t length);

}  // namespace record_errors

namespace record_detail {

// The kinds of value a source's take<M> tells apart.
template <class M>
inline constexpr bool is_optional = false;
template <class M>
inline constexpr bool is_optional<std::optional<M>> = true;
template <class M>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;
template <class M>
inline constexpr bool is_text_map = false;
template <class T>
inline constexpr bool is_text_map<std::map<std::string, T>> = true;
template <class M>
inline constexpr bool is_pair = false;
template <class A, class B>
inline constexpr bool is_pair<std::pair<A, B>> = true;

template <class Decl>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Decl::fields)>>;

template <class Decl>
constexpr Form form_of() {
    if constexpr (requires { Decl::form; })
        return Decl::form;
    else
        return Form::Struct;
}

template <class Decl>
std::string expected_of(bool with_length) {
    return record_errors::expected_text(form_of<Decl>(), Decl::name, field_count<Decl>, with_length);
}

template <class Src, class R, class M>
void take_field(const Src& v, R& out, const Field<R, M>& fd) {
    if constexpr (is_vector<M>)
        if (v.is_array() && v.size() > fd.most) v.fail(record_errors::too_many_text(v.size(), fd.most));
    if constexpr (is_optional<M>) {
        if (fd.presence == Presence::Optional || fd.presence == Presence::Nullable) {
            if (v.is_null())
                out.*fd.member = std::nullopt;
            else
                out.*fd.member = v.template take<typename M::value_type>();
            return;
        }
    }
    out.*fd.member = v.template take<M>();
}

template <class R, class Decl, class Src>
R read_array(const Src& src) {
    constexpr std::size_t count = field_count<Decl>;
    if constexpr (Src::length_first)
        if (src.size() > count) src.too_long(count);
    R out{};
    // The elements it has are read first; a short array then fails at the first field it lacks
    // that the array form must hold.
    std::optional<std::size_t> missing;
    std::apply(
        [&](const auto&... f) {
            std::size_t i = 0;
            auto take = [&](const auto& fd) {
                if (i < src.size())
                    take_field(src.element(i), out, fd);
                else if (!missing && fd.presence != Presence::Optional && fd.presence != Presence::Defaulted)
                    missing = i;
                ++i;
            };
            (take(f), ...);
        },
        Decl::fields);
    if (missing) src.fail(record_errors::too_short_text(*missing, expected_of<Decl>(true)));
    if constexpr (!Src::length_first)
        if (src.size() > count) src.too_long(count);
    return out;
}

template <class R, class Decl, class Src>
R read_object(const Src& src) {
    R out{};
    std::array<bool, field_count<Decl>> seen{};
    if constexpr (Src::text_order) {
        src.members([&](std::string_view key, const Src& v) {
            // The first field of that name takes the member; a member no field names is passed over.
            std::size_t i = 0;
            auto match = [&](const auto& fd) {
                const bool hit = fd.name == key;
                if (hit) {
                    seen[i] = true;
                    take_field(v, out, fd);
                }
                ++i;
                return hit;
            };
            std::apply([&](const auto&... f) { (match(f) || ...); }, Decl::fields);
        });
    } else {
        std::apply(
            [&](const auto&... f) {
                std::size_t i = 0;
                auto take = [&](const auto& fd) {
                    if (auto v = src.member(fd.name)) {
                        seen[i] = true;
                        take_field(*v, out, fd);
                    }
                    ++i;
                };
                (take(f), ...);
            },
            Decl::fields);
    }
    std::optional<std::string_view> missing;
    std::apply(
        [&](const auto&... f) {
            std::size_t i = 0;
            auto check = [&](const auto& fd) {
                if (!missing && !seen[i] && fd.presence == Presence::Required) missing = fd.name;
                ++i;
            };
            (check(f), ...);
        },
        Decl::fields);
    if (missing) src.fail(record_errors::missing_field_text(*missing));
    return out;
}

}  // namespace record_detail

// Reads R from `src` by the fields `Decl` lists (Record<R> unless told).
template <class R, class Decl = Record<R>, class Src>
R read_record(const Src& src) {
    if constexpr (record_detail::form_of<Decl>() == Form::Tuple) {
        if (!src.is_array()) src.fail_type(record_detail::expected_of<Decl>(false));
        return record_detail::read_array<R, Decl>(src);
    } else {
        constexpr bool positional = requires { requires Decl::positional; };
        if constexpr (positional)
            if (src.is_array()) return record_detail::read_array<R, Decl>(src);
        if (!src.is_object()) src.fail_type(record_detail::expected_of<Decl>(false));
        return record_detail::read_object<R, Decl>(src);
    }
}

// A command argument's parsed value: fields in their listed order, the first failure wins, bare
// texts, each value through its ArgDecoder.
struct JsonSource {
    static constexpr bool text_order = false;
    static constexpr bool length_first = true;

    const Json* j;

    bool is_object() const { return j->is_object(); }
    bool is_array() const { return j->is_array(); }
    bool is_null() const { return j->is_null(); }
    std::size_t size() const { return j->size(); }
    JsonSource element(std::size_t i) const { return JsonSource{&(*j)[i]}; }
    std::optional<JsonSource> member(std::string_view key) const {
        auto it = j->find(key);
        if (it == j->end()) return std::nullopt;
        return JsonSource{&*it};
    }
    template <class M>
    M take() const {
        return ArgDecoder<M>::decode(*j);
    }
    [[noreturn]] void fail(const std::string& what) const { throw DecodeError(what); }
    [[noreturn]] void fail_type(const std::string& expected) const { type_mismatch(*j, expected.c_str()); }
    [[noreturn]] void too_long(std::size_t) const { record_errors::too_long(j->size()); }
};

template <class R>
R decode_record(const Json& j) {
    return read_record<R>(JsonSource{&j});
}

template <ListedRecord R>
struct ArgDecoder<R, void> {
    static R decode(const Json& j) { return decode_record<R>(j); }
};

}  // namespace ovik::ipc
