#pragma once
// What must stop before the data key goes: folders above the vault (the Discord bot, say)
// register a hook at start; locking the vault runs them first, and so do the other ways the
// key is dropped. The vault names none of them. A managed state of the application.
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
    // In the order added; a hook that throws does not keep the others (or the lock) from running.
    void run() const {
        std::vector<std::function<void()>> hooks;
        {
            std::lock_guard lock(mutex_);
            hooks = hooks_;
        }
        for (const auto& h : hooks) {
            try {
                h();
            } catch (...) {
            }
        }
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::function<void()>> hooks_;
};

}  // namespace ovik::vault
