/*
 * Supplies the registry's signing keys, preferring a stored setting that holds a JSON array of two
 * base64url keys and otherwise using the built-in list.
 */
#include "extensions/registry/keys.hpp"

#include "core/base64.hpp"
#include "storage/settings_store.hpp"

namespace ovik::extensions {

RegistryKeys builtin_registry_keys() {
    return {"K_sj_xaSSmsXn6i5XvhhssEx--9A9bbQc9AcljrZYFo", "NcXCw1cs6cch88qqbt0qzw8RPfsKWuEhUIoREmg7v_E"};
}

RegistryKeys registry_keys_read(const vault::Vault& vault, db::Db& db, const RegistryKeys& builtin) {
    try {
        const auto text = storage::settings_read(db, vault, kRegistryKeysSetting);
        if (!text) return builtin;
        const auto j = signed_json::parse(*text);
        if (!j || !j->is_array() || j->size() != 2) return builtin;
        RegistryKeys keys;
        // One bad entry discards the whole setting, so stored and built-in keys are never mixed.
        // Order is kept because envelope_verify tries keys in turn.
        for (const auto& k : *j) {
            if (!k.is_string()) return builtin;
            const auto bytes = core::base64url_decode(k.get<std::string>());
            if (!bytes || bytes->size() != 32) return builtin;
            keys.push_back(k.get<std::string>());
        }
        return keys;
    } catch (const std::exception&) {
        return builtin;
    }
}

}  // namespace ovik::extensions
