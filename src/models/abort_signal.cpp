/*
 * Raises a flag and wakes one listener; the waker runs under the mutex, so once detach returns it
 * can no longer be called.
 */
#include "models/abort_signal.hpp"

namespace ovik::models {

void AbortSignal::fire() {
    fired_.store(true, std::memory_order_release);
    std::lock_guard lock(mutex_);
    if (waker_ != nullptr) waker_(target_);
}

void AbortSignal::attach(Waker waker, void* target) {
    std::lock_guard lock(mutex_);
    waker_ = waker;
    target_ = target;
}

void AbortSignal::detach() {
    std::lock_guard lock(mutex_);
    waker_ = nullptr;
    target_ = nullptr;
}

}  // namespace ovik::models
