#pragma once
// The copy of the data key in the platform's credential store (remember me), the silent
// unlock from it, and the biometric prompt that may stand in front of it.
#include <optional>
#include <string>

#include "ipc/invocation.hpp"
#include "platform/biometric.hpp"
#include "platform/credential_store.hpp"
#include "vault/vault.hpp"

namespace ovik::platform {
class Shell;
}

namespace ovik::vault {

// The entry's service: the application identifier, the same for every account.
std::string keychain_service();
// The entry's account name: `keychain_account`, or "dek-v1" when it is empty.
std::string keychain_account_name(const std::string& keychain_account);

// The stored key, or nothing when there is no entry. Fails with the store's text, the base64
// decoder's message or "bad DEK length".
std::optional<Key> keychain_load(platform::CredentialStore& store, const std::string& keychain_account);
// Stores the key as standard base64; fails with the store's text.
void keychain_store(platform::CredentialStore& store, const std::string& keychain_account, const Key& key);
// Deletes the entry; every failure, a missing entry included, is ignored.
void keychain_delete(platform::CredentialStore& store, const std::string& keychain_account);

inline constexpr const char* kPromptMessage = "Verify your identity to unlock your Qel Vevu vault";

// Commands.
bool vault_unlock(Vault& vault, platform::CredentialStore& store, const std::string& keychain_account);
void account_set_remember(Vault& vault, platform::CredentialStore& store, const std::string& account_path,
                          const std::string& keychain_account, bool enabled);
void account_set_biometric(Vault& vault, platform::CredentialStore& store, const std::string& account_path,
                           const std::string& keychain_account, bool enabled);
std::string biometric_available(platform::BiometricProvider& verifier);
// `window` is the calling window; `has_window` tells whether the shell still has it.
bool biometric_authenticate(platform::BiometricProvider& verifier, const ipc::Window& window, bool has_window);
bool biometric_authenticate_cmd(platform::Shell& shell, platform::BiometricProvider& verifier, ipc::Window window);

}  // namespace ovik::vault
