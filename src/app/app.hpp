#pragma once
// The application handle that command bodies may take (`App&`): the shell, the managed
// state, the command table and the asynchronous runtime.
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/state_registry.hpp"
#include "platform/shell.hpp"

namespace boost::asio {
class thread_pool;
}

namespace ovik::app {

class App {
public:
    static constexpr std::string_view state_key = "app";

    explicit App(platform::Shell& shell, unsigned runtime_threads = 0);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    platform::Shell& shell() { return shell_; }
    AppState& state() { return state_; }
    ipc::StateRegistry& states() { return states_; }
    ipc::CommandTable& commands() { return commands_; }
    const ipc::Dispatcher& dispatcher() const { return *dispatcher_; }

    // Runs `task` on the asynchronous runtime (one task per call).
    void spawn(std::function<void()> task);
    // Waits for every task of the runtime to end (shut-down and tests).
    void stop_runtime();
    // Keeps a background thread of start-up for the life of the application; it is asked to
    // stop, and joined, before the state it may use goes.
    void adopt(std::jthread thread) { threads_.push_back(std::move(thread)); }

private:
    platform::Shell& shell_;
    AppState state_;
    ipc::StateRegistry states_;
    ipc::CommandTable commands_;
    std::unique_ptr<boost::asio::thread_pool> runtime_;
    std::unique_ptr<ipc::Dispatcher> dispatcher_;
    std::vector<std::jthread> threads_;  // last: stopped and joined first
};

// Registers every built command body in `table`.
void register_all_commands(ipc::CommandTable& table);

}  // namespace ovik::app
