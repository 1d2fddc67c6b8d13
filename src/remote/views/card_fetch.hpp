#pragma once
// A companion-site card picture downloaded by the desktop for a phone that cannot reach the
// site: only the narrow id form of a card path, from the site's two public download routes.
#include <memory>
#include <string>
#include <string_view>

#include "core/http_engine.hpp"
#include "remote/serving/remote_request.hpp"
#include "remote/remote_state.hpp"

namespace ovik::remote {

// "cards/<digits>" or "<digits>/<digits>", each run of digits 1 to 20 long.
bool ovik_card_path_ok(std::string_view path);

// POST /api/card-fetch against the site's API base (".../api").
core::Task<HttpReply> card_fetch_route(core::HttpEngine& http, std::string api_base, std::shared_ptr<RemoteShared> s, HttpRequest req);

}  // namespace ovik::remote
