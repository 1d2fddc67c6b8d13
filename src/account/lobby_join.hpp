#pragma once
// The sync lobby's join state of this device, which a passphrase join fills with the key of
// the vault it will join and the lobby's commands read. One per application.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/qel_session.hpp"
#include "core/crypto.hpp"

namespace ovik::account {

struct LobbyJoin {
    core::Key key{};
    std::string approver;               // "" when approved from the passphrase
    std::optional<std::string> group;   // the lobby group it came with; none from the passphrase
    std::optional<core::Key> epoch;     // the group key that came with it
    std::string roster;                 // the group's roster as JSON text ("" without a group)
    bool request_under_way = false;
    // Kept once the library being left is prepared for the join: its account-service session,
    // moved out of it, and a copy of its data key, so a takeover's rollback can put the session back.
    std::optional<Stored> session;
    std::optional<core::Key> home_key;
    // The rows of cards, chats and worldbooks the library being left holds.
    std::optional<std::array<std::int64_t, 3>> counts;
    // A copy of the library being left was written to be brought along.
    bool merge = false;
    // The device id the lobby request was made under: the group let in that id, so the new
    // library takes it. Empty from the passphrase.
    std::string device;
};

// Overwrites every secret the join holds.
inline void lobby_join_wipe(LobbyJoin& join) {
    core::wipe(join.key);
    if (join.home_key) core::wipe(*join.home_key);
    if (join.epoch) core::wipe(*join.epoch);
    if (join.session) {
        core::wipe(join.session->access);
        core::wipe(join.session->refresh);
    }
}

class LobbyJoinState {
public:
    static constexpr std::string_view state_key = "lobby";

    ~LobbyJoinState() {
        if (join) lobby_join_wipe(*join);
    }

    std::mutex mutex;
    std::optional<LobbyJoin> join;
};

}  // namespace ovik::account
