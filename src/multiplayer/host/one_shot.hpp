#pragma once
// A one-shot answer channel between a synchronous command (the sender, under the host lock)
// and a waiting guest request (the receiver, a coroutine holding no lock). A sender dropped
// unsent closes the channel, which the receiver sees as no answer.
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"

namespace ovik::multiplayer {

template <class T>
class OneShot {
    using Chan = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<Chan> ch) : ch_(std::move(ch)) {}
        Sender(Sender&& o) noexcept : ch_(std::move(o.ch_)) {}
        Sender& operator=(Sender&& o) noexcept {
            if (this != &o) {
                drop();
                ch_ = std::move(o.ch_);
            }
            return *this;
        }
        ~Sender() { drop(); }
        // False when the receiver is already gone; never blocks.
        bool send(T value) {
            if (!ch_) return false;
            auto ch = std::move(ch_);
            return ch->try_send(boost::system::error_code{}, std::move(value));
        }

    private:
        void drop() {
            if (ch_) ch_->close();
            ch_.reset();
        }
        std::shared_ptr<Chan> ch_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<Chan> ch) : ch_(std::move(ch)) {}
        // The answer, or nothing when the sender went unsent or `timeout` passed.
        core::Task<std::optional<T>> receive(std::chrono::steady_clock::duration timeout) {
            using namespace boost::asio::experimental::awaitable_operators;
            auto ex = co_await boost::asio::this_coro::executor;
            boost::asio::steady_timer timer(ex, timeout);
            auto got = co_await (ch_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                                 timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
            if (got.index() != 0) co_return std::nullopt;
            auto& [ec, value] = std::get<0>(got);
            if (ec) co_return std::nullopt;
            co_return std::move(value);
        }

    private:
        std::shared_ptr<Chan> ch_;
    };

    template <class Executor>
    static std::pair<Sender, Receiver> make(const Executor& ex) {
        auto ch = std::make_shared<Chan>(ex, 1);
        return {Sender(ch), Receiver(ch)};
    }
};

}  // namespace ovik::multiplayer
