#pragma once
// How a key put back from a recovery phrase proves that it opens this device's vault before it
// is installed. A valid phrase with a wrong word passes the checksum about once in 256; its key
// would replace the credential-store copy and leave every card undecryptable. The folder that
// opens libraries supplies the proof (the database's own key check); without one there is
// nothing to prove against.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "vault/vault.hpp"

namespace ovik::vault {

class RecoveredKeyCheck {
public:
    static constexpr std::string_view state_key = "recovered_key_check";

    // False: `key` does not open the vault of the credential-store entry `keychain_account`.
    using Check = std::function<bool(const std::string& keychain_account, const Key& key)>;

    void set(Check check) {
        std::lock_guard lock(mutex_);
        check_ = std::move(check);
    }
    // True when no check is set.
    bool opens(const std::string& keychain_account, const Key& key) const {
        Check check;
        {
            std::lock_guard lock(mutex_);
            check = check_;
        }
        return !check || check(keychain_account, key);
    }

private:
    mutable std::mutex mutex_;
    Check check_;
};

}  // namespace ovik::vault
