#pragma once
// What the vault commands ask of the subsystems above them, registered by those subsystems when
// they run: remote access's edit leases, and the services a vault switch stops or resets. With
// nothing registered (remote access, direct sync and the Discord bridge not running) a move's
// lease check passes and claims nothing, and a switch stops nothing.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hook_list.hpp"

namespace ovik::library {

class VaultHooks {
public:
    static constexpr std::string_view state_key = "vault_hooks";

    // Given lease keys and whether to claim them for this computer: the display name of the
    // first live foreign holder, or nothing (then, when claiming, every key was claimed).
    // Throws "remote access is unavailable".
    using Leases = std::function<std::optional<std::string>(const std::vector<std::string>& keys, bool take)>;

    void set_leases(Leases leases) {
        std::lock_guard lock(mutex_);
        leases_ = std::move(leases);
    }
    std::optional<std::string> leases(const std::vector<std::string>& keys, bool take) const {
        Leases leases;
        {
            std::lock_guard lock(mutex_);
            leases = leases_;
        }
        return leases ? leases(keys, take) : std::nullopt;
    }

    core::HookList switch_begins;  // every direct-sync connection stops, before any check
    core::HookList switch_leaves;  // after the list names the new vault: the Discord bridge stops
    core::HookList vault_changed;  // after the swap: remote access re-locks its devices

private:
    mutable std::mutex mutex_;
    Leases leases_;
};

}  // namespace ovik::library
