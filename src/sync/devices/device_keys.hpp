#pragma once
// This device's X25519 key pair for a library: the secret sealed with the vault's data key in
// the library's slot of sync-device.json, the public half derived when needed.
#include <string>

#include "core/crypto.hpp"
#include "sync/devices/device_file.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

// The 32-byte secret under `name` ("key" or "endpoint") of the identity's slot. One that is
// absent or does not open to 32 bytes is replaced by a new random one, stored sealed beside
// the slot's id. "vault is locked" or the file write's text.
core::Key device_secret_get(DeviceFiles& files, const DeviceIdentity& identity, const vault::Vault& vault,
                            const std::string& name);

// "a damaged device key" when the secret does not form a key.
core::Key device_public_key(const core::Key& secret);
core::Key device_public_own(DeviceFiles& files, const DeviceIdentity& identity, const vault::Vault& vault);

// The computer's name: COMPUTERNAME, else HOSTNAME (each read when set and valid text), else the
// system's host name; returned as it stands when it holds anything but white space, otherwise
// "Unnamed device" (a blank COMPUTERNAME too, whatever HOSTNAME holds).
std::string device_default_name();

}  // namespace ovik::sync
