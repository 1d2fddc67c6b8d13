#pragma once
// A one-shot abort shared by whoever may end a transfer and the transfer itself. The owning
// side is an AbortSender: firing it, or dropping it, ends the transfer at once (a stream
// waiting for the network is woken, not left to notice on its next timeout).
#include <atomic>
#include <memory>
#include <mutex>

namespace ovik::models {

class AbortSignal {
public:
    void fire();
    bool fired() const { return fired_.load(std::memory_order_acquire); }

    // The transfer registers the way to wake it while it waits; detach before it goes.
    using Waker = void (*)(void* target);
    void attach(Waker waker, void* target);
    void detach();

private:
    std::atomic<bool> fired_{false};
    std::mutex mutex_;
    Waker waker_ = nullptr;
    void* target_ = nullptr;
};

// The owning half: dropping it fires the signal.
class AbortSender {
public:
    AbortSender() = default;
    explicit AbortSender(std::shared_ptr<AbortSignal> signal) : signal_(std::move(signal)) {}
    AbortSender(AbortSender&& other) noexcept = default;
    AbortSender& operator=(AbortSender&& other) noexcept {
        if (this != &other) {
            release();
            signal_ = std::move(other.signal_);
        }
        return *this;
    }
    AbortSender(const AbortSender&) = delete;
    AbortSender& operator=(const AbortSender&) = delete;
    ~AbortSender() { release(); }

private:
    void release() {
        if (signal_) signal_->fire();
        signal_.reset();
    }
    std::shared_ptr<AbortSignal> signal_;
};

}  // namespace ovik::models
