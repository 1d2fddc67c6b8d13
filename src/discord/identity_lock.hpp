#pragma once
// One asynchronous lock: a waiting coroutine holds no thread while it waits. Serialises every
// read-change-write of the identity store.
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/runtime.hpp"

namespace ovik::discord {

class IdentityLock {
public:
    class Guard {
    public:
        explicit Guard(IdentityLock* lock) : lock_(lock) {}
        Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        Guard(const Guard&) = delete;
        ~Guard() {
            if (lock_) lock_->release();
        }

    private:
        IdentityLock* lock_;
    };

    core::Task<Guard> acquire();

private:
    using Slot = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    void release();
    std::mutex mutex_;
    std::unique_ptr<Slot> slot_;  // made by the first caller, on its executor
};

}  // namespace ovik::discord
