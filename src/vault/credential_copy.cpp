#include "vault/credential_copy.hpp"

#include <atomic>

#include "platform/mcp_gate.hpp"
#include "core/base64.hpp"
#include "core/error.hpp"
#include "platform/credential_store.hpp"
#include "platform/shell.hpp"
#include "platform/paths.hpp"
#include "vault/account_file.hpp"
#include "vault/crypto.hpp"

namespace ovik::vault {
namespace {

constexpr const char* kNoAccount = "no local account on this device";

std::atomic<bool> g_prompt_open{false};

// Clears the prompt-open flag when the command has its outcome, on every path.
struct PromptOpen {
    ~PromptOpen() { g_prompt_open.store(false); }
};

// Keeps a copy of the open vault's key in the credential store; the key is wiped from memory
// whatever the store does.
void store_key_copy(const Vault& vault, platform::CredentialStore& store, const std::string& keychain_account) {
    Key key = vault.key();
    try {
        keychain_store(store, keychain_account, key);
    } catch (...) {
        core::wipe(key);
        throw;
    }
    core::wipe(key);
}

}  // namespace

std::string keychain_service() { return platform::kAppIdentifier; }

std::string keychain_account_name(const std::string& keychain_account) {
    return keychain_account.empty() ? "dek-v1" : keychain_account;
}

std::optional<Key> keychain_load(platform::CredentialStore& store, const std::string& keychain_account) {
    auto secret = store.get(keychain_service(), keychain_account_name(keychain_account));
    if (!secret) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    try {
        bytes = base64_decode_or_throw(*secret);
    } catch (...) {
        core::wipe(*secret);
        throw;
    }
    core::wipe(*secret);
    if (bytes.size() != Key{}.size()) {
        core::wipe(bytes);
        throw Error("bad DEK length");
    }
    Key key;
    std::copy(bytes.begin(), bytes.end(), key.begin());
    core::wipe(bytes);
    return key;
}

void keychain_store(platform::CredentialStore& store, const std::string& keychain_account, const Key& key) {
    std::string secret = core::base64_encode(key);
    try {
        store.set(keychain_service(), keychain_account_name(keychain_account), secret);
    } catch (...) {
        core::wipe(secret);
        throw;
    }
    core::wipe(secret);
}

void keychain_delete(platform::CredentialStore& store, const std::string& keychain_account) {
    try {
        store.remove(keychain_service(), keychain_account_name(keychain_account));
    } catch (...) {
        // Nothing stored is nothing to delete.
    }
}

bool vault_unlock(Vault& vault, platform::CredentialStore& store, const std::string& keychain_account) {
    // The credential store carries no account name: the bridge closes whatever the account.
    platform::bridge_block();
    auto key = keychain_load(store, keychain_account);
    if (!key) return false;
    vault.install(*key);
    core::wipe(*key);
    return true;
}

void account_set_remember(Vault& vault, platform::CredentialStore& store, const std::string& account_path,
                          const std::string& keychain_account, bool enabled) {
    const auto file = account_file_read(account_path);
    if (!file) throw Error(kNoAccount);
    if (enabled)
        store_key_copy(vault, store, keychain_account);
    else if (!file->biometric)
        keychain_delete(store, keychain_account);  // with biometric on, the prompt releases this copy
}

void account_set_biometric(Vault& vault, platform::CredentialStore& store, const std::string& account_path,
                           const std::string& keychain_account, bool enabled) {
    auto file = account_file_read(account_path);
    if (!file) throw Error(kNoAccount);
    if (enabled) store_key_copy(vault, store, keychain_account);
    file->biometric = enabled;
    account_file_write(account_path, *file);
}

std::string biometric_available(platform::BiometricProvider& verifier) {
    int code = 0;
    try {
        code = verifier.availability();
    } catch (const std::exception& e) {
        throw Error("error: " + error_text(e));
    }
    switch (code) {
        case platform::kBiometricAvailable: return "available";
        case platform::kBiometricDeviceNotPresent: return "no fingerprint reader, camera, or PIN is set up on this PC";
        case platform::kBiometricNotConfiguredForUser: return "Windows Hello isn't set up for your Windows account";
        case platform::kBiometricDisabledByPolicy: return "Windows Hello is disabled by a system policy";
        case platform::kBiometricDeviceBusy: return "the Windows Hello device is busy \xE2\x80\x94 try again in a moment";
        default: return "Windows Hello is unavailable (code " + std::to_string(code) + ")";
    }
}

bool biometric_authenticate(platform::BiometricProvider& verifier, const ipc::Window& window, bool has_window) {
    if (window.label.empty()) throw Error("current webview is not a WebviewWindow");
    bool expected = false;
    if (!g_prompt_open.compare_exchange_strong(expected, true)) throw Error("an unlock prompt is already open");
    PromptOpen clear_when_done;
    if (!has_window) throw Error("no window handle: the window is not open");
    int result = 0;
    try {
        result = verifier.verify(window.label, kPromptMessage);
    } catch (const std::exception& e) {
        throw Error("couldn't show the unlock prompt: " + error_text(e));
    }
    return result == platform::kBiometricVerified;
}

bool biometric_authenticate_cmd(platform::Shell& shell, platform::BiometricProvider& verifier, ipc::Window window) {
    const bool has_window = !window.label.empty() && shell.window(window.label).has_value();
    return biometric_authenticate(verifier, window, has_window);
}

}  // namespace ovik::vault
