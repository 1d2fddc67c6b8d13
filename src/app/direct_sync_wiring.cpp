// Direct sync's place in the application: the notes round's steps, the schedule loop's redial,
// the stops (vault lock, switch, turning sync off) and the router calls.
#include <iostream>

#include "app/app.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "platform/net_probe.hpp"
#include "platform/paths.hpp"
#include "sync/commands/status.hpp"
#include "sync/direct/direct_portmap.hpp"
#include "sync/links/direct_worker.hpp"
#include "sync/notes/addr_publish.hpp"
#include "sync/room/room_api.hpp"
#include "sync/round/notes_round.hpp"

namespace ovik::app {

// The caller chooses the vault and database: direct_run passes on those of its round, while the
// hooks, the redial and the exit pass those of state_. The event callback captures this and emits
// with a null payload.
sync::DirectEnv App::direct_env(vault::Vault& vault, db::Db& db) {
    return sync::DirectEnv{runtime_,
                           state_.sync,
                           vault,
                           db,
                           state_.root,
                           platform::app_data_dir(),
                           [this](std::string_view event) { shell_.emit(std::string(event), nullptr); }};
}

// Fills three sets of callbacks: direct.ops for the direct link, state_.sync.round for the steps
// of a notes round, and the hooks that stop sync. The lambdas that capture this must not be called
// once the App is gone.
void App::wire_direct_sync() {
    auto& direct = state_.sync.direct;
    direct.ops.open = [this](platform::quic::EndpointConfig config) { return platform::quic::endpoint_open(runtime_, std::move(config)); };
    direct.ops.accept_loop = sync::direct_accept_loop;
    direct.ops.dial = sync::direct_dial;
    direct.ops.sessions_stop_all = sync::direct_sessions_stop_all;
    direct.ops.peers = sync::direct_peers;
    direct.ops.note = sync::direct_note_get;
    direct.ops.ended_recent = sync::direct_ended_recent;
    sync::direct_ops_router(direct.ops, state_.http);
    // The relay room serves the devices the direct link does not reach.
    direct.ops.room_stop_all = [this] { sync::room_stop_all(state_.sync.room); };
    direct.ops.room_stop_device = [this](const std::string& device) { sync::room_stop_device(state_.sync.room, device); };
    direct.ops.room_view = [this] {
        auto snap = sync::room_status(state_.sync.room);
        return sync::RoomView{std::move(snap.room), std::move(snap.peers), std::move(snap.note)};
    };
    direct.ops.lan_ip = []() -> std::optional<std::string> {
        if (auto ip = platform::local_ip_probe()) return ip->to_string();
        return std::nullopt;
    };
    direct.ops.global_ipv6 = []() -> std::optional<std::string> {
        if (auto ip = platform::interface_addresses()) return ip->to_string();
        return std::nullopt;
    };
    auto& round = state_.sync.round;
    // The environment is built anew at each call from the state's vault and database; direct_run
    // below takes the ones handed to it.
    round.direct_ensure = [this] { sync::direct_sync_ensure(direct_env(state_.vault, state_.db)); };
    round.direct_run = [this](vault::Vault& vault, db::Db& db, const sync::DeviceIdentity& identity, std::int64_t now) {
        sync::direct_dial_pass(direct_env(vault, db), identity, now);
    };
    // The address crosses the round as text: addr_write makes it here and addr_read in addr_post
    // turns it back before publishing, so the two must agree on the format. With no endpoint
    // snapshot there is nothing to post, and the result is empty.
    round.addr_snapshot = [this]() -> std::optional<std::string> {
        auto own = sync::direct_endpoint_snapshot(state_.sync.direct);
        if (!own) return std::nullopt;
        return sync::addr_write(*own);
    };
    round.addr_post = [](const sync::RecordPoster& poster, db::Db& db, const std::string& label, std::int64_t now,
                         const std::string& addr) { sync::direct_address_publish(poster, db, label, sync::addr_read(addr), now); };
    round.direct_live = [this](const std::string& device) { return sync::direct_live(state_.sync.direct.tables, device); };
    round.direct_dial_last = [this](const std::string& device) { return sync::direct_dial_last(state_.sync.direct, device); };
    // This device's id comes from the state's sync context and goes into the candidate search with
    // the caller's vault and database. Only the device names are returned; the addresses found
    // with them are dropped.
    round.direct_fresh = [this](vault::Vault& vault, db::Db& db, std::int64_t now) {
        const auto me = sync::sync_context_get(state_.sync, state_.root);
        std::vector<std::string> devices;
        for (auto& [device, addr] : sync::direct_dial_candidates(vault, db, me.id, now)) devices.push_back(device);
        return devices;
    };
    // Turning sync off and locking the vault end direct sync without waiting; a switch ends
    // the sessions only, and the next round starts the worker for the new vault.
    state_.sync.sync_off.add([this] {
        // The sessions are stopped before the close, whose false means that turning sync off does
        // not wait.
        sync::sync_direct_stop_all(state_.sync.direct);
        sync::direct_sync_close(direct_env(state_.vault, state_.db), false);
    });
    state_.lock_hooks.add([this] { sync::direct_sync_close(direct_env(state_.vault, state_.db), false); });
    state_.vault_hooks.switch_begins.add([this] { sync::sync_direct_stop_all(state_.sync.direct); });
}

// The environment and the time are both taken at the call, so a redial after a vault switch works
// with the current vault.
void App::direct_sync_redial() {
    sync::direct_redial_ended(direct_env(state_.vault, state_.db), sync::round_now_ms(core::system_clock()));
}

// Passes true where the hooks pass false, so this close waits. A std::exception is written to
// stderr and goes no further, so a failed close does not interrupt the caller's exit.
void App::direct_sync_exit() {
    try {
        sync::direct_sync_close(direct_env(state_.vault, state_.db), true);
    } catch (const std::exception& e) {
        std::cerr << "[sync] direct: " << error_text(e) << "\n";
    }
}

void direct_portmap_release(App& app) {
    sync::sync_direct_portmap_release(app.runtime(), app.state().sync.direct, app.state().sync.devices, platform::app_data_dir());
}

}  // namespace ovik::app
