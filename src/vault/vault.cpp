#include "vault/vault.hpp"

#include "core/error.hpp"
#include "vault/crypto.hpp"

namespace ovik::vault {

Vault::~Vault() { core::wipe(key_); }

void Vault::install(const Key& key) {
    std::lock_guard lock(mutex_);
    key_ = key;
    held_ = true;
}

bool Vault::install_if_empty(const Key& key) {
    std::lock_guard lock(mutex_);
    if (held_) return false;
    key_ = key;
    held_ = true;
    return true;
}

void Vault::take_and_wipe() {
    std::lock_guard lock(mutex_);
    core::wipe(key_);
    held_ = false;
}

bool Vault::holds_key() const {
    std::lock_guard lock(mutex_);
    return held_;
}

Key Vault::key() const {
    std::lock_guard lock(mutex_);
    if (!held_) throw VaultLocked();
    return key_;
}

}  // namespace ovik::vault
