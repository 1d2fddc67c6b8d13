#pragma once
// Posting to the account lobby under a fresh delete secret, taking a record down, keeping this
// device's advert current, and picking the join requests addressed to a group.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "db/db.hpp"
#include "sync/lobby/lobby_lists.hpp"
#include "sync/relay/relay_lobby.hpp"

namespace ovik::sync {

// The lobby's three calls, passed in so a caller can stand in for the relay.
struct LobbyOps {
    std::function<std::string(const RelayClient&, const nlohmann::json&, std::uint64_t, const core::Key&)> post;
    std::function<std::vector<LobbyRecord>(const RelayClient&)> read;
    std::function<void(const RelayClient&, const std::string&, const core::Key&)> remove;
};
// The relay client's own calls.
LobbyOps lobby_ops_relay();

// A fresh 32-byte delete secret; only its SHA-256 travels with the post.
LobbyPost lobby_post(const RelayClient& client, const nlohmann::json& body, std::uint64_t ttl_secs,
                     const LobbyOps& ops = lobby_ops_relay());

// Takes record `id` down: "not a lobby record" for an id that cannot be one (nothing is sent),
// "relay_forbidden" for a wrong secret; a record gone already is done.
void lobby_request(const RelayClient& client, const std::string& id, const core::Key& secret);

// This device's advert as it stands now.
struct AdvertSpec {
    std::string device;
    core::Key public_key{};
    std::string name;
    std::string group;
    std::int64_t since = 0;
};
// Posts the advert anew when its content changed, when the kept one is 25 days old or when the
// lobby no longer lists it; the old one is taken down once the new one is kept. Whether it posted.
bool lobby_advert_refresh(db::Db& db, const RelayClient& client, const AdvertSpec& advert, std::int64_t now_ms,
                          const std::vector<LobbyRecord>& lobby, const LobbyOps& ops = lobby_ops_relay());
// Takes the advert down (with a client) and forgets it.
void lobby_advert_remove(db::Db& db, const RelayClient* client);

// The request bodies addressed to `group`, in lobby order; none without a group.
std::vector<nlohmann::json> lobby_requests_for(const std::vector<LobbyRecord>& lobby,
                                               const std::optional<std::string>& group);

}  // namespace ovik::sync
