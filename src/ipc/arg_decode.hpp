/*
 * Picks a decoder at compile time from the wanted C++ type. Scalar decoders test the JSON kind
 * before reading, so nlohmann's implicit conversions, such as boolean to number, do not apply.
 * Containers and optionals call the decoder of their element type, so the same checks hold at
 * every depth, and the first bad element ends the whole decode by exception.
 */
#pragma once
// Strict decoding of one JSON argument into the C++ type a body asks for.
// A mismatch throws DecodeError with the reader's account of it.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovik::ipc {

using Json = nlohmann::json;

// Carries the bare reason; take() in the command table catches it and adds the command and key
// names.
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string json_kind(const Json& j);  // "a string", "null", "a floating-point number", ...
[[noreturn]] void type_mismatch(const Json& j, const char* expected);

// The second parameter exists for the enable_if specialisations below, which match whole families
// of types such as the integers.
template <class T, class = void>
struct ArgDecoder {
    // Types with a from_json: nlohmann's reader, its message kept. Records list their fields
    // instead (ipc/record_decode.hpp), which gives them the texts of the decoders below.
    static T decode(const Json& j) {
        try {
            return j.get<T>();
        } catch (const nlohmann::json::exception& e) {
            std::string what = e.what();
            // Drop the library's "[json.exception.type_error.302] " tag.
            if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
                what = what.substr(pos + 2);
            throw DecodeError(what);
        }
    }
};

// Passes the value through untouched, null included, for bodies that inspect the JSON themselves.
template <>
struct ArgDecoder<Json> {
    static Json decode(const Json& j) { return j; }
};

template <>
struct ArgDecoder<std::string> {
    static std::string decode(const Json& j) {
        if (!j.is_string()) type_mismatch(j, "a string");
        return j.get<std::string>();
    }
};

template <>
struct ArgDecoder<bool> {
    static bool decode(const Json& j) {
        if (!j.is_boolean()) type_mismatch(j, "a boolean");
        return j.get<bool>();
    }
};

// bool is excluded because it counts as an integral type in C++ and has its own decoder. A float
// is refused even when whole: 3.0 is a type mismatch.
template <class T>
struct ArgDecoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static T decode(const Json& j) {
        // Must come before the is_number_integer test, which is also true for unsigned values.
        // nlohmann parses non-negative integers as unsigned, so 300 for a std::uint8_t is compared
        // here with 255 and refused.
        if (j.is_number_unsigned()) {
            auto v = j.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                throw DecodeError("invalid value: integer `" + std::to_string(v) + "`, out of range");
            return static_cast<T>(v);
        }
        // Parsed negative numbers arrive here: -129 for a std::int8_t is below -128 and throws,
        // while -1 for an unsigned type is refused by the sign test.
        if (j.is_number_integer()) {
            auto v = j.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (v < 0) throw DecodeError("invalid value: integer `" + std::to_string(v) + "`, out of range");
            } else {
                if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                    throw DecodeError("invalid value: integer `" + std::to_string(v) + "`, out of range");
            }
            return static_cast<T>(v);
        }
        type_mismatch(j, "an integer");
    }
};

template <class T>
struct ArgDecoder<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static T decode(const Json& j) {
        // Integers are accepted too, so 3 decodes as 3.0.
        if (!j.is_number()) type_mismatch(j, "a number");
        return j.get<T>();
    }
};

template <class T>
struct ArgDecoder<std::vector<T>> {
    static std::vector<T> decode(const Json& j) {
        if (!j.is_array()) type_mismatch(j, "a sequence");
        std::vector<T> out;
        out.reserve(j.size());
        for (const auto& item : j) out.push_back(ArgDecoder<T>::decode(item));
        return out;
    }
};

template <class T>
struct ArgDecoder<std::map<std::string, T>> {
    static std::map<std::string, T> decode(const Json& j) {
        if (!j.is_object()) type_mismatch(j, "a map");
        std::map<std::string, T> out;
        for (auto it = j.begin(); it != j.end(); ++it) out.emplace(it.key(), ArgDecoder<T>::decode(it.value()));
        return out;
    }
};

// Null becomes an empty optional at any depth: [1, null] as a vector of optional integers gives 1
// and nullopt. A key that is absent altogether is handled by take() before this decoder is
// reached.
template <class T>
struct ArgDecoder<std::optional<T>> {
    static std::optional<T> decode(const Json& j) {
        if (j.is_null()) return std::nullopt;
        return ArgDecoder<T>::decode(j);
    }
};

}  // namespace ovik::ipc
