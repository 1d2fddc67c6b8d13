/*
 * Helpers for reading a paged relay answer and asking for the next page; they keep no state, so a
 * cursor travels from answer to request as plain text.
 */
#include "sync/relay/relay_pages.hpp"

#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "core/percent_encode.hpp"

namespace ovik::sync {

std::optional<std::string> relay_cursor_text(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    // Only unsigned numbers count: 42 becomes "42", while -1 and 1.5 give none.
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    return std::nullopt;
}

std::string relay_page_path(std::string path, const std::optional<std::string>& cursor) {
    if (!cursor) return path;
    path += "?after=";
    path += core::url_percent_encode(*cursor);
    return path;
}

nlohmann::json relay_page_body(const RelayReply& reply) {
    // The status is looked at first, so the body of an error answer is never parsed as a page.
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
