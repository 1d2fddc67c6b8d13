#include "storage/json_text_write.hpp"

#include <charconv>

#include "core/utf8.hpp"

namespace ovik::storage {

void json_text_string(std::string& out, std::string_view text) {
    bool plain = true, ascii = true;
    for (unsigned char c : text) {
        if (c < 0x20 || c == '"' || c == '\\') plain = false;
        if (c >= 0x80) ascii = false;
    }
    if (!ascii && !core::valid_utf8(text)) {
        // The replacement of invalid sequences is dump()'s own.
        out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    out += '"';
    if (plain) {
        out += text;
    } else {
        static constexpr char kHex[] = "0123456789abcdef";
        for (char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += kHex[c >> 4];
                        out += kHex[c & 0xF];
                    } else {
                        out += ch;
                    }
            }
        }
    }
    out += '"';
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
