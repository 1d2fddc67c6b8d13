#pragma once
// The host state's wake broadcast: one send wakes every open guest stream. Each subscriber
// buffers at most 16 wake-ups; sends past that are dropped, which the subscriber cannot tell
// from the last buffered one (every message is built from the whole state, so nothing is lost).
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/runtime.hpp"

namespace ovik::multiplayer {

class WakeHub {
public:
    using Chan = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    static constexpr std::size_t kCapacity = 16;

    // Called under the host lock, like every send.
    std::shared_ptr<Chan> subscribe(const core::IoExecutor& ex);
    void send();
    std::size_t subscribers() const;

private:
    std::vector<std::weak_ptr<Chan>> subs_;
};

enum class WakeResult { Woken, Idle, Closed };

// Waits for the next wake-up, at most `idle`.
core::Task<WakeResult> wake_wait(std::shared_ptr<WakeHub::Chan> ch, std::chrono::steady_clock::duration idle);

}  // namespace ovik::multiplayer
