#pragma once
// A clock that moves only when a test moves it.
#include <mutex>

#include "core/clock.hpp"

namespace ovik::test {

class ManualClock final : public core::Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{})
        : wall_(start) {}

    std::chrono::system_clock::time_point now() const override {
        std::lock_guard lock(m_);
        return wall_;
    }
    std::chrono::steady_clock::time_point steady() const override {
        std::lock_guard lock(m_);
        return steady_;
    }
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard lock(m_);
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
        steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    }
    void set_wall(std::chrono::system_clock::time_point t) {
        std::lock_guard lock(m_);
        wall_ = t;
    }

private:
    mutable std::mutex m_;
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point steady_{};
};

}  // namespace ovik::test
