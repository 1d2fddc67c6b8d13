#pragma once
// The application's unlock prompt: fprintd and polkit on the system bus when the bus answers at
// first use, else no device. Chosen once; a test puts its own in place. A managed state object
// of the application, registered as its BiometricProvider.
#include <memory>
#include <mutex>

#include "core/runtime.hpp"
#include "platform/biometric.hpp"

namespace ovik::platform {

class SelectedBiometricProvider : public BiometricProvider {
public:
    // `runtime` (whose stop signal ends a prompt) outlives the provider.
    explicit SelectedBiometricProvider(core::Runtime& runtime);

    // The provider in use, chosen at the first call.
    std::shared_ptr<BiometricProvider> current();
    // Replaces the provider in use (nullptr: choose again at the next use).
    void use(std::shared_ptr<BiometricProvider> provider);

    int availability() override;
    int verify(const std::string& window, const std::string& message) override;

private:
    core::Runtime& runtime_;
    std::mutex mutex_;
    std::shared_ptr<BiometricProvider> provider_;
};

}  // namespace ovik::platform
