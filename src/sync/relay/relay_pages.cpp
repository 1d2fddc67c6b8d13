#include "sync/relay/relay_pages.hpp"

#include "core/error.hpp"
#include "core/json_strict.hpp"

namespace ovik::sync {

std::optional<std::string> relay_cursor_text(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    return std::nullopt;
}

std::string relay_page_path(std::string path, const std::optional<std::string>& cursor) {
    if (!cursor) return path;
    static constexpr char kHex[] = "0123456789ABCDEF";
    path += "?after=";
    for (const char ch : *cursor) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '~';
        if (plain) {
            path.push_back(ch);
        } else {
            path.push_back('%');
            path.push_back(kHex[c >> 4]);
            path.push_back(kHex[c & 0xf]);
        }
    }
    return path;
}

nlohmann::json relay_page_body(const RelayReply& reply) {
    if (reply.status != 200) throw Error(relay_status_error(reply));
    auto doc = core::json_read_strict_or_discarded(reply.body);
    if (doc.is_discarded()) throw Error("a damaged relay answer");
    return doc;
}

bool relay_lobby_name_ok(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (const char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

}  // namespace ovik::sync
