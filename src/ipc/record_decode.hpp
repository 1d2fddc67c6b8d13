#pragma once
// Record arguments decoded from a field list. A record states its fields once, next to its
// struct, by specialising ipc::Record:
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
// ArgDecoder<T> then reads T from a JSON object by key (unknown keys ignored) or, when
// `positional`, from an array by position. Each field goes through its own ArgDecoder, so a
// field's error is exactly the scalar's text. Fields are read in the listed order and the first
// failure wins; a missing required field is reported once every present field has been read.
// Records nest: a field whose type is itself a Record (or a vector or map of one) decodes the same way.
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "ipc/arg_decode.hpp"

namespace ovik::ipc {

// Specialised per record; the primary stays undefined, so only listed records decode this way.
template <class R>
struct Record;

enum class Presence {
    Required,   // absent fails with "missing field `name`"
    Optional,   // a std::optional member: absent or null leaves it empty
    Defaulted,  // absent keeps the struct's own default; present is read strictly (null too)
};

template <class R, class M>
struct Field {
    std::string_view name;
    M R::*member;
    Presence presence;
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

[[noreturn]] void not_a_record(const Json& j, std::string_view record);
[[noreturn]] void missing_field(std::string_view field);
// An array that ends before the required field at `index`.
[[noreturn]] void too_short(std::size_t index, std::string_view record, std::size_t fields);
[[noreturn]] void too_long(std::size_t length);

}  // namespace record_errors

template <class R>
R decode_record(const Json& j) {
    using Decl = Record<R>;
    constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(Decl::fields)>>;
    constexpr bool positional = requires { requires Decl::positional; };
    R out{};

    if (positional && j.is_array()) {
        // The length is checked before any element is read; a short array fails at the first
        // required field it lacks, once the elements it has are read.
        if (j.size() > count) record_errors::too_long(j.size());
        std::optional<std::size_t> missing;
        std::apply(
            [&](const auto&... f) {
                std::size_t i = 0;
                auto take = [&](const auto& fd) {
                    if (i < j.size()) {
                        using M = std::remove_cvref_t<decltype(out.*fd.member)>;
                        out.*fd.member = ArgDecoder<M>::decode(j[i]);
                    } else if (fd.presence == Presence::Required && !missing) {
                        missing = i;
                    }
                    ++i;
                };
                (take(f), ...);
            },
            Decl::fields);
        if (missing) record_errors::too_short(*missing, Decl::name, count);
        return out;
    }

    if (!j.is_object()) record_errors::not_a_record(j, Decl::name);
    std::optional<std::string_view> missing;
    std::apply(
        [&](const auto&... f) {
            auto take = [&](const auto& fd) {
                auto it = j.find(fd.name);
                if (it == j.end()) {
                    if (fd.presence == Presence::Required && !missing) missing = fd.name;
                    return;
                }
                using M = std::remove_cvref_t<decltype(out.*fd.member)>;
                out.*fd.member = ArgDecoder<M>::decode(*it);
            };
            (take(f), ...);
        },
        Decl::fields);
    if (missing) record_errors::missing_field(*missing);
    return out;
}

template <ListedRecord R>
struct ArgDecoder<R, void> {
    static R decode(const Json& j) { return decode_record<R>(j); }
};

}  // namespace ovik::ipc
