#include "app/app.hpp"

#include "app/card_inbox.hpp"
#include "extensions/launch.hpp"
#include "discord/status_updates.hpp"
#include "library/recovered_key.hpp"
#include "library/vaults/vault_list.hpp"
#include "models/shutdown.hpp"
#include "multiplayer/host/lifecycle.hpp"
#include "platform/paths.hpp"
#include "core/clock.hpp"
#include "core/endpoints.hpp"
#include "remote/leases.hpp"
#include "remote/lifecycle.hpp"
#include "sync/apply/conflicts_follow.hpp"
#include "sync/control/control_record.hpp"
#include "sync/group/group_store.hpp"
#include "sync/ledger/save_recorder.hpp"
#include "sync/live/live_session.hpp"
#include "sync/commands/lobby_commands.hpp"
#include "sync/lobby/lobby_turn.hpp"
#include "sync/round/round_commands.hpp"
#include "sync/links/room_wiring.hpp"
#include "sync/round/schedule_loop.hpp"
#include "sync/commands/status.hpp"
#include "sync/vaults/unlock_reconcile.hpp"

#include <algorithm>
#include <iostream>
#include <thread>

namespace ovik::app {

App::App(platform::Shell& shell, core::Runtime& runtime) : shell_(shell), runtime_(runtime), state_(runtime) {
    state_.register_all(states_);
    states_.manage(runtime_);
    states_.manage(shell_);
    states_.manage<ipc::EventSink>(shell_);
    state_.recovered_key_check.set([this](const std::string& keychain_account, const vault::Key& key) {
        return library::recovered_key_opens(state_.root, platform::app_data_dir().string(), keychain_account, key);
    });
    wire_file_grants();
    // Every save of a syncable item is recorded in the ledger as it finishes.
    auto recorder = std::make_shared<sync::LedgerRecorder>(state_.sync_locks, state_.sync.devices, state_.root,
                                                           [] { return platform::app_data_dir(); });
    // New ledger entries wait to be announced in this device's next note.
    recorder->add_observer([this](db::Db&, const std::vector<sync::ItemKey>&) {
        sync::sync_local_change_mark(state_.sync.schedule, sync::round_now_ms(core::system_clock()));
    });
    // A version saved here leaves the open conflicts it was made after.
    recorder->add_observer([](db::Db& db, const std::vector<sync::ItemKey>&) { sync::conflicts_follow_saves(db); });
    // Every live session of the saving database pushes the changed items within one turn.
    recorder->add_observer([this](db::Db& db, const std::vector<sync::ItemKey>& items) {
        state_.sync.live_channels.send(db, items);
    });
    state_.db.set_save_hook(std::move(recorder));
    // Once an opened vault's index is rebuilt, sync catches up with what changed on disk.
    state_.backfills.after_passes().add([this] {
        sync::sync_after_local_change(sync::UnlockReconcile{state_.sync, state_.sync_locks, state_.vault, state_.db, state_.root,
                                                            state_.images,
                                                            [] { return platform::app_data_dir(); }});
    });
    // Mailbox work reaches the relay as the account signed in at that moment.
    state_.sync.relay = sync::relay_open_account(runtime_, state_.http, state_.session, core::endpoints().account);
    wire_sync_loop();
    wire_direct_sync();
    register_all_commands(commands_);
    // A file handed to the page was chosen by the user (opened with the program), so the page
    // may name it again; a card the browser extension left in the inbox goes once it is read.
    state_.external_open.set_file_taken_hook([this](const std::string& path) {
        state_.grants.grant_file(path);
        card_inbox_take(path);
    });
    // Before the key is wiped, in this order: the bot, then the local API (no tool is answered
    // by a locked vault). The phone server's PIN lock-down runs the same hooks. Switching to
    // another vault stops both too: the API's settings and the tools' answers belong to the
    // vault that is left, and the page reloads, so no waiting request would be answered.
    state_.lock_hooks.add([this] { discord::discord_stop(state_.discord, shell_); });
    state_.lock_hooks.add([this] { state_.local_api.stop(); });
    state_.vault_hooks.switch_leaves.add([this] { discord::discord_stop(state_.discord, shell_); });
    state_.vault_hooks.switch_leaves.add([this] { state_.local_api.stop(); });
    // Every phone enters the PIN again after a switch, also at the next start.
    state_.vault_hooks.vault_changed.add([this] { remote::remote_relock_all(state_.remote); });
    state_.vault_hooks.set_leases([this](const std::vector<std::string>& keys, bool take) {
        return remote::desktop_leases(state_.remote, keys, take, core::now_secs());
    });
    dispatcher_ = std::make_unique<ipc::Dispatcher>(commands_, states_, runtime_);
}

App::~App() { shutdown(); }

void App::wire_sync_loop() {
    sync::ScheduleLoop::Hooks hooks;
    hooks.round = [this](sync::RoundFlags flags) {
        sync::sync_notes_round(sync::round_ctx_of(state_.sync, state_.sync_locks, state_.vault, state_.db, state_.job,
                                                  state_.root, state_.images, state_.remote, shell_),
                               flags, false);
    };
    // Each round also takes this device's turn in the account's lobby (answers to join asks).
    state_.sync.round.lobby_turn = [this](vault::Vault& vault, db::Db& db, const sync::DeviceIdentity& identity) {
        sync::lobby_turn_for_round(
            state_.sync, account::AccountCtx{runtime_, state_.http, vault, db, state_.session, core::endpoints().account},
            identity, shell_);
    };
    // While asks taken up in the lobby wait for an answer, the lobby gets a turn every timeout.
    hooks.lobby_waiting = [this] { return sync::lobby_asks_waiting(state_.sync.lobby, sync::lobby_now_ms()); };
    // After a lobby grant the notes are read until the new device's record lists it.
    hooks.roster_size = [this] { return sync::roster_load(state_.vault, state_.db).size(); };
    // Idle checks wait while a live session runs.
    hooks.live_copies = [this] { return static_cast<std::uint64_t>(std::max(0, state_.sync.live_sessions.load())); };
    // The relay room: opened after rounds and by Sync now, stopped with sync.
    state_.sync.round.room_check = [this](bool force) {
        const auto ctx = sync::room_ctx_of({runtime_, state_.sync, state_.vault, state_.db, state_.root, state_.session,
                                            state_.http, core::endpoints().account, shell_});
        sync::sync_room_check(ctx, ctx.now_ms(), force);
    };
    state_.sync.sync_off.add([this] { sync::room_stop_all(state_.sync.room); });
    state_.lock_hooks.add([this] { sync::room_stop_all(state_.sync.room); });
    hooks.after_round = [this] {
        direct_sync_redial();
        if (state_.sync.round.room_check) state_.sync.round.room_check(false);
    };
    // Every direct or relay-room link runs its live session on the open vault.
    state_.sync.live_run = [this](std::unique_ptr<sync::PeerLink> link, sync::LiveStop stop, sync::PeerKnown known) {
        sync::LiveServices services{
            .rt = runtime_, .state = state_.sync, .locks = state_.sync_locks, .vault = state_.vault, .db = state_.db,
            .job = state_.job, .root = state_.root, .images = state_.images,
            .leased = [this](std::string_view kind, std::string_view id) {
                return remote::desktop_claims(state_.remote, std::string(kind), std::string(id), core::now_secs());
            },
            .identity = [this] { return sync::sync_context_get(state_.sync, state_.root); },
            .scope = sync::vault_scope_read(),
            .events = &static_cast<ipc::EventSink&>(shell_)};
        return sync::live_session_run(std::move(services), std::move(link), std::move(stop), std::move(known));
    };
    auto loop = std::make_shared<sync::ScheduleLoop>(runtime_, state_.sync.schedule, std::move(hooks));
    state_.sync.loop = loop;
    state_.sync.worker_wake.add([loop] { loop->wake(); });
}

void App::wire_file_grants() {
    // No grant reaches the application's own folders.
    state_.grants.set_protected([this] {
        std::vector<std::string> roots{platform::app_data_dir().string()};
        if (auto root = state_.root.peek()) roots.push_back(*root);
        if (auto home = state_.vault_registry.get().home_root) roots.push_back(*home);
        try {
            for (auto& entry : library::vault_list_entries(state_.vault, state_.db)) roots.push_back(std::move(entry.root));
        } catch (const std::exception&) {
            // No open vault: no extra vault is known.
        }
        return roots;
    });
    shell_.set_dialog_handler([this](const std::string& kind, const std::vector<std::string>& paths) {
        state_.grants.granted(kind, paths);
        if (kind != "folder") return;
        runtime_.post_blocking([this] {
            try {
                state_.grants.store(state_.db, state_.vault);
            } catch (const std::exception& e) {
                std::cerr << "[app] the chosen folder could not be remembered: " << error_text(e) << "\n";
            }
        });
    });
}

void App::shutdown() {
    models::models_shutdown(state_.kcpp, state_.downloads, state_.fetches);
    state_.local_api.stop();
    // Guests get their last message and the router mapping its deletion before the loop stops.
    multiplayer::mp_exit_teardown(state_.mp, runtime_);
    remote::remote_stop(state_.remote);
    state_.chatterbox.shutdown();
    // A running round, or the closing round still to come, gets a few seconds to finish.
    for (int i = 0; i < 30 && (state_.sync.round_busy.load() || (state_.sync.loop && state_.sync.loop->final_pending())); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Then direct sync closes its endpoint and deletes its router mapping.
    direct_sync_exit();
    runtime_.shutdown();
    // A normal exit: no extension runs any more.
    extensions::launch_marker_exit(state_.ext.launch);
    // The backfills use this App's Db and Vault: they end before the state does.
    state_.backfills.wait();
}

}  // namespace ovik::app
