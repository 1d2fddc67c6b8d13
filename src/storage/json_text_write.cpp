/*
 * Appends integers, booleans and whole JSON values to a caller's string, leaving what it already
 * holds in place.
 */
#include "storage/json_text_write.hpp"

#include <charconv>

namespace ovik::storage {

void json_text_int(std::string& out, std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

void json_text_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void json_text_value(std::string& out, const nlohmann::json& value) {
    out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ovik::storage
