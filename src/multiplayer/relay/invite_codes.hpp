#pragma once
// Short invite codes parked on the relay: one HTTP request each, its answer turned into a
// result or a failure word. Blocking: run them on the runtime's blocking pool. `relay_url`
// gives the relay's HTTP base (relay_url_checked); it is asked only after the local checks.
#include <cstdint>
#include <functional>
#include <string>

#include "core/http_engine.hpp"

namespace ovik::multiplayer {

using RelayUrl = std::function<std::string()>;

std::string invite_code_error(long status, const std::string& body);

std::string invite_code_make(core::HttpEngine& http, const RelayUrl& relay_url, const std::string& token,
                             const std::string& payload, std::uint64_t expires);
std::string invite_code_fetch(core::HttpEngine& http, const RelayUrl& relay_url, const std::string& code);
void invite_code_revoke(core::HttpEngine& http, const RelayUrl& relay_url, const std::string& token, const std::string& code);

}  // namespace ovik::multiplayer
