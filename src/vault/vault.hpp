#pragma once
// The slot that holds the 32-byte data key while the vault is unlocked.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "core/error.hpp"

namespace ovik::vault {

using core::Key;

// The data key was asked for while none is held; callers that skip one item's failure let
// this one through.
class VaultLocked : public Error {
public:
    VaultLocked() : Error("vault is locked") {}
};

class Vault {
public:
    static constexpr std::string_view state_key = "vault";

    Vault() = default;
    ~Vault();
    Vault(const Vault&) = delete;
    Vault& operator=(const Vault&) = delete;

    // Holds `key` from now on, replacing (and wiping) any key held before.
    void install(const Key& key);
    // Holds `key` only while the slot is empty, in one step; whether it did.
    bool install_if_empty(const Key& key);
    // Empties the slot; the key bytes it held are overwritten with zeros.
    void take_and_wipe();
    bool holds_key() const;

    // A copy of the data key, or "vault is locked".
    Key key() const;
    // Names the key held now without copying it: every install and wipe takes a number no
    // slot of the process had before, so an equal number proves the same key. Nothing while
    // locked.
    std::optional<std::uint64_t> key_epoch() const;

private:
    mutable std::mutex mutex_;
    Key key_{};
    bool held_ = false;
    std::uint64_t epoch_ = 0;
};

}  // namespace ovik::vault
