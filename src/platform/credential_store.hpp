#pragma once
// The platform's credential store: one secret text per (service, account) entry. The Windows
// build keeps these in the Credential Manager; here the Secret Service answers, or a file
// stand-in when none does (credential_store_select.hpp).
#include <optional>
#include <string>
#include <string_view>

namespace ovik::platform {

class CredentialStore {
public:
    // The application's store is a managed state object (SelectedCredentialStore).
    static constexpr std::string_view state_key = "credentials";

    virtual ~CredentialStore() = default;

    // The entry's secret, or nothing when there is no such entry. Any other failure throws
    // ovik::Error with the store's text.
    virtual std::optional<std::string> get(const std::string& service, const std::string& account) = 0;
    // Creates the entry or replaces its secret; throws ovik::Error with the store's text.
    virtual void set(const std::string& service, const std::string& account, const std::string& secret) = 0;
    // Deletes the entry: false when there was none; throws ovik::Error with the store's text.
    virtual bool remove(const std::string& service, const std::string& account) = 0;
};

}  // namespace ovik::platform
