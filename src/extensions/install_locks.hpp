#pragma once
// One lock per extension id for the install step: the Db lock is released between the pin
// check and the row, so two installs of one id at once could otherwise leave one's sealed
// file under the other's row.
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ovik::extensions {

class InstallLocks {
public:
    // Held by the caller for the whole install of `id`.
    std::unique_lock<std::mutex> lock(const std::string& id) {
        std::shared_ptr<std::mutex> m;
        {
            std::lock_guard guard(mutex_);
            auto& slot = locks_[id];
            if (!slot) slot = std::make_shared<std::mutex>();
            m = slot;
        }
        return std::unique_lock<std::mutex>(*m);
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

}  // namespace ovik::extensions
