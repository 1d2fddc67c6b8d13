#pragma once
// The unlock prompt on Linux, over the system bus: a fingerprint through fprintd
// (net.reactivated.Fprint) when the user has one enrolled on the default reader, else the
// user's own password through polkit's authentication agent, asked for the action
// kUnlockAction (data/vode.qel.desktop.policy: "auth_self", so the person at the session types
// their own password, every time, not an administrator's).
//
// Every call is a blocking D-Bus round trip: call it on the blocking pool. fprintd's
// VerifyStatus is heard by a message filter on GDBus's own worker thread (no GLib main loop
// runs), and is believed only from the bus name's current owner. A verify ends within its
// timeout, and at once when the stop token fires.
#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>

#include "platform/biometric.hpp"

// GIO's own name, declared here so the header needs no GIO include.
typedef struct _GDBusConnection GDBusConnection;  // NOLINT(bugprone-reserved-identifier)

namespace ovik::platform {

inline constexpr const char* kUnlockAction = "vode.qel.desktop.unlock-vault";

struct SystemBiometricOptions {
    std::string bus_address;  // empty: the system bus
    std::chrono::milliseconds fingerprint_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds password_timeout = std::chrono::minutes(2);
    int fingerprint_tries = 3;  // no-matches before the verify gives up
};

class SystemBiometricProvider : public BiometricProvider {
public:
    SystemBiometricProvider(SystemBiometricOptions options, std::stop_token stop);
    ~SystemBiometricProvider() override;
    SystemBiometricProvider(const SystemBiometricProvider&) = delete;
    SystemBiometricProvider& operator=(const SystemBiometricProvider&) = delete;

    // Opens the bus; throws ovik::Error with GIO's text when it cannot be reached.
    void connect();

    // Available with an enrolled finger, or with polkit willing to ask for the password; else
    // no reader (1), a reader without the user's finger (2), or polkit refusing the action (3).
    int availability() override;
    // The fingerprint, or else the password; `window` plays no part (neither asks in a window
    // of ours). Verified, or the reason it was not.
    int verify(const std::string& window, const std::string& message) override;

private:
    GDBusConnection* bus();

    SystemBiometricOptions options_;
    std::stop_token stop_;
    std::mutex mutex_;
    GDBusConnection* conn_ = nullptr;  // under mutex_
};

}  // namespace ovik::platform
