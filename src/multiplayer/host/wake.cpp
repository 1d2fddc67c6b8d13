#include "multiplayer/host/wake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ovik::multiplayer {

std::shared_ptr<WakeHub::Chan> WakeHub::subscribe(const core::IoExecutor& ex) {
    std::erase_if(subs_, [](const auto& w) { return w.expired(); });
    auto ch = std::make_shared<Chan>(ex, kCapacity);
    subs_.push_back(ch);
    return ch;
}

void WakeHub::send() {
    for (auto it = subs_.begin(); it != subs_.end();) {
        if (auto ch = it->lock()) {
            ch->try_send(boost::system::error_code{});
            ++it;
        } else {
            it = subs_.erase(it);
        }
    }
}

std::size_t WakeHub::subscribers() const {
    std::size_t n = 0;
    for (const auto& w : subs_) n += !w.expired();
    return n;
}

core::Task<WakeResult> wake_wait(std::shared_ptr<WakeHub::Chan> ch, std::chrono::steady_clock::duration idle) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex, idle);
    auto got = co_await (ch->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                         timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (got.index() != 0) co_return WakeResult::Idle;
    co_return std::get<0>(std::get<0>(got)) ? WakeResult::Closed : WakeResult::Woken;
}

}  // namespace ovik::multiplayer
