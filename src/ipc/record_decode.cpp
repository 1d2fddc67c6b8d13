#include "ipc/record_decode.hpp"

#include <string>

namespace ovik::ipc::record_errors {

std::string missing_field_text(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

std::string too_short_text(std::size_t index, std::string_view expected) {
    return "invalid length " + std::to_string(index) + ", expected " + std::string(expected);
}

std::string too_many_text(std::size_t length, std::size_t most) {
    return "invalid length " + std::to_string(length) + ", expected at most " + std::to_string(most) + " elements";
}

std::string expected_text(Form form, std::string_view record, std::size_t fields, bool with_length) {
    if (form == Form::Tuple) return "a tuple of size " + std::to_string(fields);
    std::string out = "struct " + std::string(record);
    if (with_length) out += " with " + std::to_string(fields) + " elements";
    return out;
}

void not_a_record(const Json& j, std::string_view record) {
    type_mismatch(j, expected_text(Form::Struct, record, 0, false).c_str());
}

void missing_field(std::string_view field) { throw DecodeError(missing_field_text(field)); }

void too_short(std::size_t index, std::string_view record, std::size_t fields) {
    throw DecodeError(too_short_text(index, expected_text(Form::Struct, record, fields, true)));
}

void too_long(std::size_t length) {
    throw DecodeError("invalid length " + std::to_string(length) + ", expected fewer elements in array");
}

}  // namespace ovik::ipc::record_errors
