#include "ipc/record_decode.hpp"

#include <string>

namespace ovik::ipc::record_errors {

void not_a_record(const Json& j, std::string_view record) {
    type_mismatch(j, ("struct " + std::string(record)).c_str());
}

void missing_field(std::string_view field) {
    throw DecodeError("missing field `" + std::string(field) + "`");
}

void too_short(std::size_t index, std::string_view record, std::size_t fields) {
    throw DecodeError("invalid length " + std::to_string(index) + ", expected struct " + std::string(record) + " with " +
                      std::to_string(fields) + " elements");
}

void too_long(std::size_t length) {
    throw DecodeError("invalid length " + std::to_string(length) + ", expected fewer elements in array");
}

}  // namespace ovik::ipc::record_errors
