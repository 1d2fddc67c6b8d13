#pragma once
// How an exchange with the router ends at the program's stop: its socket (or descriptor) and its
// timer are cancelled on the exchange's executor (an I/O thread or a strand, where the exchange
// itself runs), and the exchange fails with kRouterStopped.
#include <atomic>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace ovik::multiplayer {

inline constexpr std::string_view kRouterStopped = "the program is stopping";

// Lives on the exchange's frame beside what it cancels, and goes before them.
class RouterStop {
public:
    template <class Executor, class Io>
    RouterStop(std::stop_token stop, const Executor& executor, Io& io, boost::asio::steady_timer& timer)
        : on_stop_(std::move(stop), executor, [this, &io, &timer] {
              stopped_.store(true);
              boost::system::error_code ignored;
              io.cancel(ignored);
              timer.cancel();
          }) {}
    RouterStop(const RouterStop&) = delete;
    RouterStop& operator=(const RouterStop&) = delete;

    bool stopped() const { return stopped_.load(); }
    // Throws once the stop came.
    void check() const {
        if (stopped_.load()) throw Error(std::string(kRouterStopped));
    }

private:
    std::atomic<bool> stopped_{false};
    core::CancelOnStop on_stop_;
};

}  // namespace ovik::multiplayer
