/*
 * Fetches, and on first use creates, the secrets of a device's slot, and finds a name for the
 * device. A secret is stored as base64 of a blob sealed with the vault's key; device_secret_get
 * opens it or seals a new one through the device file functions, all under the DeviceFiles lock.
 * The callers receive secrets in the clear and have to wipe them, as device_public_own does.
 */
#include "sync/devices/device_keys.hpp"

#include <cstdlib>
#include <optional>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/random.hpp"
#include "core/utf8.hpp"
#include "core/x25519.hpp"
#include "remote/serving/remote_tls.hpp"
#include "sync/keys/key_wipe.hpp"

namespace ovik::sync {

namespace {

// Each way a stored secret can be unusable gives none: not a string, not base64, not opening under
// this key, or not 32 bytes long. The opened bytes are wiped on both paths that follow a
// successful opening.
std::optional<core::Key> secret_opened(const nlohmann::json& entry, const std::string& name, const core::Key& data) {
    if (!entry.is_object()) return std::nullopt;
    const auto it = entry.find(name);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    auto sealed = core::base64_decode(it->get_ref<const std::string&>());
    if (!sealed) return std::nullopt;
    try {
        core::Bytes plain = core::open_blob(data, *sealed);
        if (plain.size() != 32) {
            core::wipe(plain);
            return std::nullopt;
        }
        core::Key key{};
        std::copy(plain.begin(), plain.end(), key.begin());
        core::wipe(plain);
        return key;
    } catch (const Error&) {
        return std::nullopt;
    }
}

bool has_non_space(const std::string& text) { return core::valid_utf8(text) && !core::trim_unicode_space(text).empty(); }

}  // namespace

core::Key device_secret_get(DeviceFiles& files, const DeviceIdentity& identity, const vault::Vault& vault,
                            const std::string& name) {
    // Held from the read to the write, so two threads asking at once cannot each create a secret
    // and leave one of them with a value the file no longer holds.
    std::lock_guard lock(files.mutex);
    core::Key data = vault.key();
    KeyWipe wipe_data(data);
    // An empty result can also mean that the read was refused; device_file_write then throws while
    // the file stays unreadable, so no stored secret is overwritten.
    nlohmann::json file = device_file_read(identity.file);
    const auto entry = file.find(identity.slot);
    if (entry != file.end())
        if (auto key = secret_opened(*entry, name, data)) return *key;

    core::Key secret{};
    core::random_bytes(secret);
    nlohmann::json& slot = file[identity.slot];
    if (!slot.is_object()) slot = nlohmann::json::object();
    slot["id"] = identity.id;
    slot[name] = core::base64_encode(core::seal_blob(data, secret));
    try {
        device_file_write(identity.file, file);
    } catch (...) {
        // Only the failure path wipes here, since on success the secret goes to the caller.
        core::wipe(secret);
        throw;
    }
    return secret;
}

core::Key device_public_key(const core::Key& secret) { return core::x25519_public(secret); }

core::Key device_public_own(DeviceFiles& files, const DeviceIdentity& identity, const vault::Vault& vault) {
    core::Key secret = device_secret_get(files, identity, vault, "key");
    KeyWipe wipe(secret);
    return device_public_key(secret);
}

std::string device_default_name() {
    std::optional<std::string> name;
    for (const char* variable : {"COMPUTERNAME", "HOSTNAME"})
        if (const char* value = std::getenv(variable); value && core::valid_utf8(value)) {
            name = value;
            break;
        }
    // Linux sets neither for a desktop program as a rule: the system's own name stands in.
    if (!name) name = remote::computer_name();
    return name && has_non_space(*name) ? *name : "Unnamed device";
}

}  // namespace ovik::sync
