#pragma once
// The registry's two verification keys: a trust anchor. The built-in pair is the default of
// the page setting "ext_registry_keys" (a JSON array of two base64url texts, first key first),
// read at each verification; a missing or malformed setting, or a locked vault, gives the
// built-in pair.
#include "extensions/registry/envelope.hpp"

namespace ovik::db {
class Db;
}
namespace ovik::vault {
class Vault;
}

namespace ovik::extensions {

inline constexpr const char* kRegistryKeysSetting = "ext_registry_keys";

// Placeholders until the registry publishes its keys: public keys whose private halves were
// discarded, so nothing verifies under them.
RegistryKeys builtin_registry_keys();

RegistryKeys registry_keys_read(const vault::Vault& vault, db::Db& db, const RegistryKeys& builtin);

}  // namespace ovik::extensions
