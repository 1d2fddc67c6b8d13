#pragma once
// The account lobby on the relay: read whole, post a record with a lifetime, take one down.
// Calls go under the process-wide slow-down window only.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "sync/relay/relay_client.hpp"

namespace ovik::sync {

struct LobbyRecord {
    std::string id;
    nlohmann::json value;
};

// The largest lobby record, as JSON text.
inline constexpr std::size_t kLobbyRecordLimit = 16384;

// Every readable record, page by page; entries that do not read are passed over.
std::vector<LobbyRecord> relay_lobby_read(const RelayClient& client);
// The record's id on the relay. `del_hash` is the SHA-256 of the record's delete secret.
std::string sync_relay_post_lobby(const RelayClient& client, const nlohmann::json& record, std::uint64_t ttl_secs,
                                  const core::Key& del_hash);

}  // namespace ovik::sync
