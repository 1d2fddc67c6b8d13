/*
 * Holds one process-wide provider behind a mutex; reading it while none is set installs the
 * no-device one, so setting null restores that default at the next read.
 */
#include "platform/biometric.hpp"

#include <mutex>

namespace ovik::platform {
namespace {

std::mutex g_mutex;
std::shared_ptr<BiometricProvider> g_provider;

}  // namespace

std::shared_ptr<BiometricProvider> biometric_provider() {
    std::lock_guard lock(g_mutex);
    if (!g_provider) g_provider = std::make_shared<NoBiometricProvider>();
    return g_provider;
}

void use_biometric_provider(std::shared_ptr<BiometricProvider> provider) {
    std::lock_guard lock(g_mutex);
    g_provider = std::move(provider);
}

}  // namespace ovik::platform
