/*
 * Keeps key, held flag and epoch in step under one mutex, so a reader never sees a new key with an
 * old number.
 */
#include "vault/vault.hpp"

#include <atomic>

#include "core/error.hpp"
#include "vault/crypto.hpp"

namespace ovik::vault {
namespace {

// Epochs are unique across every slot of the process, so no two keys ever share one.
std::uint64_t next_epoch() {
    // Relaxed order is enough, as only uniqueness counts. The first number is 1, so an empty
    // slot's initial 0 never names a key.
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

Vault::~Vault() { core::wipe(key_); }

void Vault::install(const Key& key) {
    std::lock_guard lock(mutex_);
    key_ = key;
    held_ = true;
    epoch_ = next_epoch();
}

bool Vault::install_if_empty(const Key& key) {
    std::lock_guard lock(mutex_);
    if (held_) return false;
    key_ = key;
    held_ = true;
    epoch_ = next_epoch();
    return true;
}

void Vault::take_and_wipe() {
    std::lock_guard lock(mutex_);
    core::wipe(key_);
    held_ = false;
    epoch_ = next_epoch();
}

bool Vault::holds_key() const {
    std::lock_guard lock(mutex_);
    return held_;
}

// The copy leaves the lock's protection, and wiping it is up to the caller.
Key Vault::key() const {
    std::lock_guard lock(mutex_);
    if (!held_) throw VaultLocked();
    return key_;
}

std::optional<std::uint64_t> Vault::key_epoch() const {
    std::lock_guard lock(mutex_);
    if (!held_) return std::nullopt;
    return epoch_;
}

}  // namespace ovik::vault
