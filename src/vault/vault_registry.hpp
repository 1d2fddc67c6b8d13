#pragma once
// Which vault is open, never stored: the main vault's folder, the extra vault whose database is
// open (none: the main vault), and the extra vault the last start-up check failed to open.
// A managed state of the application.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::vault {

struct OpenVault {
    std::string id;
    std::string root;
};

struct VaultRegistryState {
    std::optional<std::string> home_root;
    std::optional<OpenVault> open;
    std::optional<std::string> fell_back;
};

class VaultRegistry {
public:
    static constexpr std::string_view state_key = "vault_registry";

    VaultRegistryState get() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    template <class F>
    void update(F f) {
        std::lock_guard lock(mutex_);
        f(state_);
    }

    // Held across each read-change-write of the stored vault list (never with the record's own
    // lock above), so that concurrent updates do not lose one another.
    std::unique_lock<std::mutex> lock_list() { return std::unique_lock(list_mutex_); }

private:
    mutable std::mutex mutex_;
    std::mutex list_mutex_;
    VaultRegistryState state_;
};

}  // namespace ovik::vault
