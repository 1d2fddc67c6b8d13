#pragma once
// What the relay's paged answers share: cursors (a text or a whole number), the `after` query
// and the JSON body every page is.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sync/relay/relay_client.hpp"

namespace ovik::sync {

// A cursor member as text: a text as it stands, a whole number in decimal, else none.
std::optional<std::string> relay_cursor_text(const nlohmann::json& value);

// `path`, with "?after=" and the cursor percent-encoded when there is one.
std::string relay_page_path(std::string path, const std::optional<std::string>& cursor);

// A 200 answer's body as JSON: "a damaged relay answer" when it is not; another status fails
// with relay_status_error.
nlohmann::json relay_page_body(const RelayReply& reply);

// 1 to 128 characters of A-Z, a-z, 0-9, '-' and '_': a lobby record id or cursor.
bool relay_lobby_name_ok(std::string_view text);

}  // namespace ovik::sync
