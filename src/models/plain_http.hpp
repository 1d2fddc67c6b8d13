#pragma once
// The page's two plain HTTP commands. They serve the desktop window only (never a remote
// client). `http_post_json` posts a JSON text and answers the body text; `http_get_bytes`
// answers the body's bytes as base64, through the public fetch guard unless the page allows
// private addresses (its own image server or provider). A bearer token is sent only to the
// first URL's origin, never after a redirect elsewhere.
#include <cstdint>
#include <optional>
#include <string>

#include "core/http_engine.hpp"
#include "models/netguard.hpp"

namespace ovik::models {

// The http(s) rule both commands apply first: "Only http(s) URLs are supported.".
bool plain_url_ok(const std::string& url);
// 30 when absent, 0 becomes 1, above 120 becomes 120.
std::uint64_t get_timeout_secs(std::optional<std::uint64_t> timeout_secs);

core::Task<std::string> http_post_json(core::HttpEngine& engine, std::string url, std::string body,
                                       std::optional<std::uint64_t> timeout_secs);

// The guard is taken by value: the task runs after the call's temporaries are gone.
core::Task<std::string> http_get_bytes(core::HttpEngine& engine, std::string url, std::optional<std::string> bearer,
                                       std::optional<std::uint64_t> timeout_secs, std::optional<bool> allow_private,
                                       PublicFetchGuard guard = PublicFetchGuard{});

}  // namespace ovik::models
