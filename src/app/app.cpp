#include "app/app.hpp"

#include "discord/status_updates.hpp"
#include "models/shutdown.hpp"

namespace ovik::app {

App::App(platform::Shell& shell, core::Runtime& runtime) : shell_(shell), runtime_(runtime), state_(runtime) {
    state_.register_all(states_);
    states_.manage(runtime_);
    states_.manage(shell_);
    states_.manage<ipc::EventSink>(shell_);
    register_all_commands(commands_);
    // Locking the vault (and the other ways its key goes) stops the bot first.
    state_.lock_hooks.add([this] { discord::discord_stop(state_.discord, shell_); });
    dispatcher_ = std::make_unique<ipc::Dispatcher>(commands_, states_, runtime_);
}

App::~App() { shutdown(); }

void App::shutdown() {
    models::models_shutdown(state_.kcpp, state_.downloads, state_.fetches);
    runtime_.shutdown();
    // The backfills use this App's Db and Vault: they end before the state does.
    state_.backfills.wait();
}

}  // namespace ovik::app
