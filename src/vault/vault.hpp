#pragma once
// The slot that holds the 32-byte data key while the vault is unlocked.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::vault {

using Key = std::array<std::uint8_t, 32>;

class Vault {
public:
    static constexpr std::string_view state_key = "vault";

    Vault() = default;
    ~Vault();
    Vault(const Vault&) = delete;
    Vault& operator=(const Vault&) = delete;

    // Holds `key` from now on, replacing (and wiping) any key held before.
    void install(const Key& key);
    // Empties the slot; the key bytes it held are overwritten with zeros.
    void take_and_wipe();
    bool holds_key() const;

    // A copy of the data key, or "vault is locked".
    Key key() const;

private:
    mutable std::mutex mutex_;
    Key key_{};
    bool held_ = false;
};

}  // namespace ovik::vault
