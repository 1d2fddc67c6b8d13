/*
 * Builds the text of type errors: json_kind describes the value found, and type_mismatch wraps it
 * and throws.
 */
#include "ipc/arg_decode.hpp"

namespace ovik::ipc {

std::string json_kind(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + j.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + j.dump() + "`";
        // dump() adds the quotes and escapes, so a string where a boolean is wanted reads: invalid
        // type: string "abc", expected a boolean.
        case Json::value_t::string: return "string " + j.dump();
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

void type_mismatch(const Json& j, const char* expected) {
    throw DecodeError("invalid type: " + json_kind(j) + ", expected " + expected);
}

}  // namespace ovik::ipc
