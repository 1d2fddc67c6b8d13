#pragma once
// What must stop before the data key is wiped when the vault locks (the local API, later the
// phone's sessions). Higher folders register here; the lock command runs them first, in order.
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

namespace ovik::vault {

class LockHooks {
public:
    static constexpr std::string_view state_key = "vault_lock_hooks";

    void add(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        hooks_.push_back(std::move(hook));
    }
    // Runs each hook outside the lock; a failing hook does not keep the vault from locking.
    void run() const {
        std::vector<std::function<void()>> hooks;
        {
            std::lock_guard lock(mutex_);
            hooks = hooks_;
        }
        for (const auto& hook : hooks) {
            try {
                hook();
            } catch (...) {
            }
        }
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::function<void()>> hooks_;
};

}  // namespace ovik::vault
