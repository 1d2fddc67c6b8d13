/*
 * Holds the process's one VaultRegistry, built on the first call.
 */
#include "vault/vault_registry.hpp"

namespace ovik::vault {

VaultRegistry& vault_registry() {
    static VaultRegistry registry;
    return registry;
}

}  // namespace ovik::vault
