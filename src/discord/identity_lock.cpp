#include "discord/identity_lock.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ovik::discord {

core::Task<IdentityLock::Guard> IdentityLock::acquire() {
    Slot* slot = nullptr;
    {
        auto executor = co_await boost::asio::this_coro::executor;
        std::lock_guard lock(mutex_);
        // One place: holding the lock is having sent into it; a second sender waits.
        if (!slot_) slot_ = std::make_unique<Slot>(executor, 1);
        slot = slot_.get();
    }
    co_await slot->async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(this);
}

void IdentityLock::release() {
    std::lock_guard lock(mutex_);
    if (slot_) slot_->try_receive([](boost::system::error_code) {});
}

}  // namespace ovik::discord
