#pragma once
// Functions a higher folder registers for a lower one to run at a fixed point (before the vault
// locks, around a vault switch): the lower folder never names the higher.
#include <functional>
#include <mutex>
#include <vector>

namespace ovik::core {

class HookList {
public:
    void add(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        hooks_.push_back(std::move(hook));
    }
    // Each hook in the order added, outside the lock; a failing hook does not stop the others.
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
                // A hook's failure is its own; the others still run.
            }
        }
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::function<void()>> hooks_;
};

}  // namespace ovik::core
