#include "app/app.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "db/backfill.hpp"

namespace ovik::app {

App::App(platform::Shell& shell, unsigned runtime_threads) : shell_(shell) {
    // Blocking waits of asynchronous bodies happen on these workers, never on the main thread,
    // so the pool is wider than the core count.
    if (runtime_threads == 0) runtime_threads = std::max(8u, 2 * std::thread::hardware_concurrency());
    runtime_ = std::make_unique<boost::asio::thread_pool>(runtime_threads);
    state_.register_all(states_);
    states_.manage(*this);
    register_all_commands(commands_);
    dispatcher_ = std::make_unique<ipc::Dispatcher>(commands_, states_, [this](std::function<void()> task) {
        spawn(std::move(task));
    });
}

App::~App() {
    stop_runtime();
    // Backfill threads use this App's Db and Vault: they end before the state does.
    db::backfills_wait();
}

void App::spawn(std::function<void()> task) { boost::asio::post(*runtime_, std::move(task)); }

void App::stop_runtime() {
    if (runtime_) runtime_->join();
}

}  // namespace ovik::app
