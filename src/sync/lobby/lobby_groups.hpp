#pragma once
// The account's sync groups as the lobby's adverts show them, and which side of two separate
// groups joins the other: the one that started syncing later.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "sync/lobby/lobby_records.hpp"
#include "sync/relay/relay_lobby.hpp"

namespace ovik::sync {

// An advert counts as gone once it is older than this.
inline constexpr std::int64_t kLobbyAdvertGoneMs = 2'595'600'000;

// The newest valid advert of one device.
struct LobbyAdvert {
    std::optional<std::int64_t> since;
    std::string device;
    std::string name;
    std::string group;
    core::Key public_key{};
    std::int64_t at = 0;
};

// One advert per device, ordered by device id.
std::vector<LobbyAdvert> lobby_adverts_latest(const std::vector<LobbyRecord>& lobby, std::int64_t now_ms);

// `own_group` is none when this device does not sync; `own_devices` the ids of its group's
// members that are not removed. This device's group first, then the newest groups first.
std::vector<LobbyGroup> lobby_groups(const std::vector<LobbyRecord>& lobby, const std::optional<std::string>& own_group,
                                     const std::set<std::string>& own_devices, std::int64_t now_ms);

}  // namespace ovik::sync
