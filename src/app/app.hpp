#pragma once
// The application: the shell, the runtime, the managed state, the command table and the
// dispatcher. Built once by the application builder (and by tests that need the whole of it).
//
// The runtime is made first and outlives the application (its executors are held by the
// state); the application's destructor runs the runtime's one shutdown path before the state
// goes, so no task still touches it.
#include <memory>

#include "app/app_state.hpp"
#include "core/runtime.hpp"
#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/state_registry.hpp"
#include "platform/shell.hpp"
#include "sync/links/direct_worker.hpp"

namespace ovik::app {

class App {
public:
    App(platform::Shell& shell, core::Runtime& runtime);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    platform::Shell& shell() { return shell_; }
    core::Runtime& runtime() { return runtime_; }
    AppState& state() { return state_; }
    ipc::StateRegistry& states() { return states_; }
    ipc::CommandTable& commands() { return commands_; }
    const ipc::Dispatcher& dispatcher() const { return *dispatcher_; }

    // The program is closing: the subsystems are told first (downloads cancelled, provider
    // requests ended, the model server stopped), then the runtime shuts down. Idempotent.
    void shutdown();

private:
    // Page-named paths reach the disk only through the file grants: what dialogs returned.
    void wire_file_grants();
    // The sync schedule loop, started by the first worker_wake.
    void wire_sync_loop();
    // Direct sync: the round's steps, the stops, the router; the redial after each pass; the
    // close at exit, waited for.
    void wire_direct_sync();
    sync::DirectEnv direct_env(vault::Vault& vault, db::Db& db);
    void direct_sync_redial();
    void direct_sync_exit();

    platform::Shell& shell_;
    core::Runtime& runtime_;
    AppState state_;
    ipc::StateRegistry states_;
    ipc::CommandTable commands_;
    std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

// Deletes a router mapping an earlier run of direct sync left behind, in the background.
void direct_portmap_release(App& app);

// Registers every built command body in `table`.
void register_all_commands(ipc::CommandTable& table);

}  // namespace ovik::app
