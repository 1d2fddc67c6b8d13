/*
 * Picks the unlock provider lazily and forwards each call to it. The choice is kept under a mutex
 * until it is replaced, so a bus that failed at first use is not tried again unless null is put in
 * place.
 */
#include "platform/biometric_select.hpp"

#include <iostream>

#include "core/error.hpp"
#include "platform/fprint_polkit.hpp"

namespace ovik::platform {
namespace {

std::shared_ptr<BiometricProvider> choose(core::Runtime& runtime) {
    auto system = std::make_shared<SystemBiometricProvider>(SystemBiometricOptions{}, runtime.stop_token());
    try {
        system->connect();
        return system;
    } catch (const std::exception& e) {
        std::cerr << "[vaults] no system bus (" << error_text(e) << "); the unlock prompt reports no device\n";
        return std::make_shared<NoBiometricProvider>();
    }
}

}  // namespace

SelectedBiometricProvider::SelectedBiometricProvider(core::Runtime& runtime) : runtime_(runtime) {}

std::shared_ptr<BiometricProvider> SelectedBiometricProvider::current() {
    // Held while choosing, so callers arriving together wait for one connection attempt and share
    // its result.
    std::lock_guard lock(mutex_);
    if (!provider_) provider_ = choose(runtime_);
    return provider_;
}

void SelectedBiometricProvider::use(std::shared_ptr<BiometricProvider> provider) {
    std::lock_guard lock(mutex_);
    provider_ = std::move(provider);
}

int SelectedBiometricProvider::availability() { return current()->availability(); }

int SelectedBiometricProvider::verify(const std::string& window, const std::string& message) {
    // The lock is released before the prompt blocks, and the returned shared_ptr keeps this
    // provider alive even if use() swaps it meanwhile.
    return current()->verify(window, message);
}

}  // namespace ovik::platform
