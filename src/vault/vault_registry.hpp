#pragma once
// Which vault is open, process-wide and never stored: the main vault's folder, the extra vault
// whose database is open (none: the main vault), and the extra vault the last start-up check
// failed to open.
#include <mutex>
#include <optional>
#include <string>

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
    VaultRegistryState get() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    template <class F>
    void update(F f) {
        std::lock_guard lock(mutex_);
        f(state_);
    }

private:
    mutable std::mutex mutex_;
    VaultRegistryState state_;
};

// The one registry of the process.
VaultRegistry& vault_registry();

}  // namespace ovik::vault
