#pragma once
// A secret for one device of the group only (a group key, a refusal): sealed to the
// recipient's X25519 public key and to the sender's own key pair, so only the recipient opens
// it and it can tell the holder of the sender's key made it.
//   "RST1" | ephemeral public key (32) | nonce (12) | AES-256-GCM ciphertext and tag
// The key is HKDF-SHA256 of both agreements (ephemeral with recipient, sender with recipient)
// salted with the ephemeral, sender and recipient public keys in that order. The associated
// data is the caller's and is not stored: the opener supplies the same bytes.
#include <cstdint>
#include <span>

#include "core/crypto.hpp"
#include "sync/devices/device_file.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

inline constexpr std::size_t kSealedToDeviceOverhead = 64;

// This device's key pair for a library; the secret is wiped when the value goes.
struct DeviceKeyPair {
    core::Key secret{};
    core::Key public_key{};

    DeviceKeyPair() = default;
    DeviceKeyPair(const DeviceKeyPair&) = default;
    DeviceKeyPair& operator=(const DeviceKeyPair&) = default;
    ~DeviceKeyPair() { core::wipe(secret); }
};

// The pair of device_secret_get under "key"; its public half derived.
DeviceKeyPair device_key_pair(DeviceFiles& files, const DeviceIdentity& identity, const vault::Vault& vault);

// "a damaged device key", "a device key is not valid" or "encryption failed".
core::Bytes seal_to_device(const DeviceKeyPair& own, std::span<const std::uint8_t> recipient_public,
                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);

// "not sealed for a device" (too short, another magic) before any key work; "not sealed for
// this device" when it does not authenticate; the agreement's texts for refused keys.
core::Bytes open_sealed_to_device(const DeviceKeyPair& own, std::span<const std::uint8_t> sender_public,
                                  std::span<const std::uint8_t> aad, std::span<const std::uint8_t> blob);

}  // namespace ovik::sync
