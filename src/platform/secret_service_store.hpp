#pragma once
// Credential entries in the freedesktop Secret Service (gnome-keyring, KWallet) through
// libsecret: items of the schema "vode.qel.desktop.Credential" with the attributes
// `service` and `account`, in the default collection.
//
// libsecret's synchronous calls are blocking D-Bus round trips: call the store on the blocking
// pool (the synchronous commands run on the main strand there), never on an I/O thread. Every
// call is bounded by a deadline, a timer on the runtime's loop that fires libsecret's
// cancellable, after which the call fails with kTimeoutText.
#include <chrono>
#include <mutex>
#include <string>

#include "core/runtime.hpp"
#include "platform/credential_store.hpp"

namespace ovik::platform {

class SecretServiceStore : public CredentialStore {
public:
    static constexpr const char* kTimeoutText = "the Secret Service did not answer in time";

    // `runtime` outlives the store.
    explicit SecretServiceStore(core::Runtime& runtime, std::chrono::milliseconds deadline = std::chrono::seconds(5));

    struct Probe {
        bool answers = false;      // a session was opened with the service
        bool has_default = false;  // it has a default collection to store into
        bool locked = false;       // that collection is locked (storing would prompt)
        std::string reason;        // why it does not answer, or has no default collection
    };
    // Asks the session bus's Secret Service whether it answers.
    Probe probe() const;

    std::optional<std::string> get(const std::string& service, const std::string& account) override;
    void set(const std::string& service, const std::string& account, const std::string& secret) override;
    bool remove(const std::string& service, const std::string& account) override;

private:
    core::IoStrand strand_;
    std::chrono::milliseconds deadline_;
    // libsecret's synchronous helpers each spin a private main loop; one call at a time.
    mutable std::mutex mutex_;
};

}  // namespace ovik::platform
