#pragma once
// An extension's standing network rules (its level, the hosts allowed per place, its local
// services) and the inputs the broker derives from other stores: the app-wide switch, the
// grant check of a request's scopes and the usable hosts. Operations taking a Connection run
// under the caller's Db lock; the command bodies lock it themselves.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "extensions/net_plan.hpp"
#include "ipc/arg_decode.hpp"

namespace ovik::db {
class Connection;
class Db;
}  // namespace ovik::db
namespace ovik::vault {
class Vault;
}

namespace ovik::extensions {

class NetState;

enum class NetLevel { Blocked, Ask, Allowed };
const char* net_level_word(NetLevel level);
NetLevel net_level_decode(const ipc::Json& value);  // ipc::DecodeError for any other word

inline constexpr std::string_view EVERY_VODE = "*";

struct NetRules {
    NetLevel level = NetLevel::Blocked;
    std::vector<std::pair<std::string, std::string>> allowed;  // (place, host)
    std::vector<LocalService> local;
};
nlohmann::ordered_json net_rules_json(const NetRules& rules);

// "*", or "vode:"/"card:" and an id of 1 to 200 bytes without control characters.
bool valid_place(std::string_view place);
// Surrounding white space trimmed, then the local-service normalisation.
std::optional<LocalService> local_service_of(std::string_view host, std::uint16_t port);

NetRules ext_net_rules_load(db::Connection& conn, const std::string& id);
void ext_net_allow_insert(db::Connection& conn, const std::string& id, const std::string& place, const std::string& host);
bool ext_block_net_read(const vault::Vault& vault, db::Db& db);
// The parsed grants setting when every scope is backed by a grant; ext_err:denied otherwise.
nlohmann::json ext_grants_load(const vault::Vault& vault, db::Db& db, const std::string& id, const std::string& vode_id,
                               const std::vector<std::string>& scopes);
std::vector<std::string> usable_hosts(const nlohmann::json& grants, const std::string& id,
                                      const std::vector<std::string>& scopes, const std::vector<std::string>& net,
                                      const std::map<std::string, std::string>& optional);

// The command bodies.
nlohmann::ordered_json net_rules(db::Db& db, const std::string& id);
void net_set_level(db::Db& db, NetState& net, const std::string& id, const std::optional<NetLevel>& level);
void net_allow(db::Db& db, const std::string& id, const std::string& scope, const std::string& host, bool on);
void net_local(db::Db& db, const std::string& id, const std::string& host, std::uint16_t port, bool on);

}  // namespace ovik::extensions

namespace ovik::ipc {

template <>
struct ArgDecoder<extensions::NetLevel> {
    static extensions::NetLevel decode(const Json& j) { return extensions::net_level_decode(j); }
};

}  // namespace ovik::ipc
