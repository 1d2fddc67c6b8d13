#pragma once
// The account lobby's commands: the lobby view, asking to join a group and where the request
// stands, cancelling it, and the requests waiting for this device's answer. Bodies are
// blocking and run on the blocking pool.
#include <optional>

#include "account/account_ctx.hpp"
#include "ipc/command_table.hpp"
#include "ipc/event_sink.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/relay/relay_client.hpp"

namespace ovik::sync {

class SyncState;

inline constexpr const char* kLobbySignInText =
    "Sign in to your Qel Vevu account first: your devices find each other through it.";

// The signed-in account's relay client; the words of nobody signed in become kLobbySignInText.
RelayClient lobby_relay_client(const account::AccountCtx& c);
// The same, or none for any failure.
std::optional<RelayClient> lobby_relay_client_or_none(const account::AccountCtx& c);

// The lobby turn of a notes round, for the device `identity` of the open vault; the round holds
// the mailbox lock. Signed out: nothing happens. A changed view raises `sync://lobby`.
void lobby_turn_for_round(SyncState& state, const account::AccountCtx& c, const DeviceIdentity& identity,
                          ipc::EventSink& events);

// Takes this device's advert down when sync is turned off here; never fails.
void lobby_leave(const account::AccountCtx& c);

void register_lobby_commands(ipc::CommandTable& table);

}  // namespace ovik::sync
