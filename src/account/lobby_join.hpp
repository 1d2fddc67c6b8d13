#pragma once
// The sync lobby's join state of this device, which a passphrase join fills with the key of
// the vault it will join and the lobby's commands read. One per application.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.hpp"

namespace ovik::account {

struct LobbyJoin {
    core::Key key{};
    std::string approver;               // "" when approved from the passphrase
    std::optional<std::string> group;   // none
    bool request_under_way = false;
};

class LobbyJoinState {
public:
    static constexpr std::string_view state_key = "lobby";

    ~LobbyJoinState() {
        if (join) core::wipe(join->key);
    }

    std::mutex mutex;
    std::optional<LobbyJoin> join;
};

}  // namespace ovik::account
