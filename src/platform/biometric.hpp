#pragma once
// The platform's user-consent verifier (Windows Hello in the Windows build): here fprintd or
// polkit on the system bus (fprint_polkit.hpp), or no device where the system bus does not
// answer (biometric_select.hpp); a test scripts its own.
#include <string>
#include <string_view>

namespace ovik::platform {

// The verifier's availability codes.
enum BiometricAvailability : int {
    kBiometricAvailable = 0,
    kBiometricDeviceNotPresent = 1,
    kBiometricNotConfiguredForUser = 2,
    kBiometricDisabledByPolicy = 3,
    kBiometricDeviceBusy = 4,
};

// The verifier's result codes.
enum BiometricResult : int {
    kBiometricVerified = 0,
    kBiometricResultDeviceNotPresent = 1,
    kBiometricResultNotConfiguredForUser = 2,
    kBiometricResultDisabledByPolicy = 3,
    kBiometricResultDeviceBusy = 4,
    kBiometricRetriesExhausted = 5,
    kBiometricCanceled = 6,
};

class BiometricProvider {
public:
    // The application's verifier is a managed state object (SelectedBiometricProvider).
    static constexpr std::string_view state_key = "biometric";

    virtual ~BiometricProvider() = default;
    // One of the availability codes (or another value); a failed system call throws
    // ovik::Error with its text. Blocks: called on a worker thread.
    virtual int availability() = 0;
    // Shows the prompt parented to `window` (the shell's window label) and waits for the
    // outcome: one of the result codes. A prompt that cannot be shown throws ovik::Error.
    virtual int verify(const std::string& window, const std::string& message) = 0;
};

// No device (availability 1, every prompt "device not present").
class NoBiometricProvider : public BiometricProvider {
public:
    int availability() override { return kBiometricDeviceNotPresent; }
    int verify(const std::string&, const std::string&) override { return kBiometricResultDeviceNotPresent; }
};

}  // namespace ovik::platform
