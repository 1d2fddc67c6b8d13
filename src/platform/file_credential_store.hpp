#pragma once
// The credential store's stand-in where no Secret Service answers: the entries in
// "credential-store.json" of a private folder (0700, the file 0600, replaced atomically).
// Each secret is sealed (AES-256-GCM) under a 32-byte key kept in the separate 0600 file
// "credential-store.key", bound to its service and account, so the entries file alone (a copied
// or backed-up folder) gives nothing away.
#include <filesystem>
#include <mutex>

#include "platform/credential_store.hpp"

namespace ovik::platform {

class FileCredentialStore : public CredentialStore {
public:
    static constexpr const char* kEntriesName = "credential-store.json";
    static constexpr const char* kKeyName = "credential-store.key";

    explicit FileCredentialStore(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }

    std::optional<std::string> get(const std::string& service, const std::string& account) override;
    void set(const std::string& service, const std::string& account, const std::string& secret) override;
    bool remove(const std::string& service, const std::string& account) override;

private:
    std::filesystem::path folder_;
    std::mutex mutex_;
};

}  // namespace ovik::platform
