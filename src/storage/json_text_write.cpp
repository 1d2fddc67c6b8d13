#include "storage/json_text_write.hpp"

#include <charconv>

#include "core/json_escape.hpp"
#include "core/utf8.hpp"

namespace ovik::storage {

void json_text_string(std::string& out, std::string_view text) {
    if (!core::valid_utf8(text)) {
        // The replacement of invalid sequences is dump()'s own.
        out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    core::json_quote_append(out, text);
}

void json_text_int(std::string& out, std::int64_t value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

void json_text_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void json_text_value(std::string& out, const nlohmann::json& value) {
    out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ovik::storage
