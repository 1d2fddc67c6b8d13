#pragma once
// The package side's managed state: the launch state decided at start-up, the per-id install
// locks, the built-in registry keys (tests hand their own to the constructor) and the gate
// through which page-named paths pass.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "extensions/install_locks.hpp"
#include "extensions/launch.hpp"
#include "extensions/registry/keys.hpp"

namespace ovik::extensions {

class ExtState {
public:
    static constexpr std::string_view state_key = "extensions";

    ExtState() : builtin_keys(builtin_registry_keys()) {}
    explicit ExtState(RegistryKeys keys) : builtin_keys(std::move(keys)) {}

    LaunchState launch;
    InstallLocks installs;
    const RegistryKeys builtin_keys;
};

}  // namespace ovik::extensions
