#include "app/app.hpp"

#include "extensions/launch.hpp"
#include "discord/status_updates.hpp"
#include "library/recovered_key.hpp"
#include "models/shutdown.hpp"
#include "multiplayer/lifecycle.hpp"
#include "platform/paths.hpp"

namespace ovik::app {

App::App(platform::Shell& shell, core::Runtime& runtime) : shell_(shell), runtime_(runtime), state_(runtime) {
    state_.register_all(states_);
    states_.manage(runtime_);
    states_.manage(shell_);
    states_.manage<ipc::EventSink>(shell_);
    state_.recovered_key_check.set([this](const std::string& keychain_account, const vault::Key& key) {
        return library::recovered_key_opens(state_.root, platform::app_data_dir().string(), keychain_account, key);
    });
    register_all_commands(commands_);
    // Locking the vault and switching to another one stop the bot first.
    state_.lock_hooks.add([this] { discord::discord_stop(state_.discord, shell_); });
    state_.vault_hooks.switch_leaves.add([this] { discord::discord_stop(state_.discord, shell_); });
    dispatcher_ = std::make_unique<ipc::Dispatcher>(commands_, states_, runtime_);
}

App::~App() { shutdown(); }

void App::shutdown() {
    models::models_shutdown(state_.kcpp, state_.downloads, state_.fetches);
    state_.local_api.stop();
    // Guests get their last message and the router mapping its deletion before the loop stops.
    multiplayer::mp_exit_teardown(state_.mp, runtime_);
    state_.chatterbox.shutdown();
    runtime_.shutdown();
    // A normal exit: no extension runs any more.
    extensions::launch_marker_exit(state_.ext.launch);
    // The backfills use this App's Db and Vault: they end before the state does.
    state_.backfills.wait();
}

}  // namespace ovik::app
