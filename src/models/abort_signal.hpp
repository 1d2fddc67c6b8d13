#pragma once
// A one-shot abort shared by whoever may end a transfer and the transfer itself. The owning
// side is an AbortSender: firing it, or dropping it, ends the transfer at once (the engine
// hears of it through the signal's stop token and frees the transfer's handle).
#include <memory>
#include <stop_token>

namespace ovik::models {

class AbortSignal {
public:
    void fire() { source_.request_stop(); }
    bool fired() const { return source_.stop_requested(); }
    // What a transfer listens to.
    std::stop_token token() const { return source_.get_token(); }

private:
    std::stop_source source_;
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
