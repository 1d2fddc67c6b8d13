#pragma once
// This network's public address as the maker's account service sees it (`/api/public/ip`).
// Blocking: run it on the runtime's blocking pool.
#include <string>

#include "core/http_engine.hpp"

namespace ovik::multiplayer {

// The address in its standard form. Fails with the HTTP client's text, "HTTP <status>", the
// JSON reader's text, or "bad answer" when `ip` is not an address in its whole length.
std::string lookup_public_ip(core::HttpEngine& engine, const std::string& account_base);

}  // namespace ovik::multiplayer
