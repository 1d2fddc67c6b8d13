#pragma once
// One resource fetched whole into memory for a caller that passes the bytes on (the phone
// server's companion-site proxy): 30 s in all, an optional bearer, at most 40 MiB.
#include <optional>
#include <string>

#include "core/http_engine.hpp"

namespace ovik::models {

// The body's bytes; fails with "Only http(s) URLs are supported.", the send failure with its
// causes, "HTTP {status}" or "Response too large (over 40 MB).".
core::Task<std::string> fetch_bytes_capped(core::HttpEngine& engine, std::string url, std::optional<std::string> bearer);

}  // namespace ovik::models
