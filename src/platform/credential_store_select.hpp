#pragma once
// The application's credential store: the Secret Service when it answers at first use, else the
// file stand-in in the application's data folder. Chosen once; a test puts its own in place.
// A managed state object of the application, registered as its CredentialStore.
#include <memory>
#include <mutex>

#include "core/runtime.hpp"
#include "platform/credential_store.hpp"

namespace ovik::platform {

class SelectedCredentialStore : public CredentialStore {
public:
    // `runtime` (which bounds the Secret Service's calls) outlives the store.
    explicit SelectedCredentialStore(core::Runtime& runtime);

    // The store in use, chosen at the first call.
    std::shared_ptr<CredentialStore> current();
    // Replaces the store in use (nullptr: choose again at the next use).
    void use(std::shared_ptr<CredentialStore> store);

    std::optional<std::string> get(const std::string& service, const std::string& account) override;
    void set(const std::string& service, const std::string& account, const std::string& secret) override;
    bool remove(const std::string& service, const std::string& account) override;

private:
    core::Runtime& runtime_;
    std::mutex mutex_;
    std::shared_ptr<CredentialStore> store_;
};

}  // namespace ovik::platform
