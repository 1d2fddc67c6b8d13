/*
 * Looks up or claims the device identity, keyed by the application data folder and the open
 * vault's folder. Both entry points get that folder from open_vault_folder, which throws when no
 * vault is open, before the device files are consulted.
 */
#include "sync/state/sync_context.hpp"

#include <utility>

#include "core/error.hpp"
#include "platform/paths.hpp"

namespace ovik::sync {

namespace {

std::string open_vault_folder(const db::DataRoot& root) {
    auto folder = root.peek();
    if (!folder) throw Error("the vault is not open");
    return std::move(*folder);
}

}  // namespace

DeviceIdentity sync_context_get(SyncState& state, const db::DataRoot& root) {
    return device_file_load(state.devices, platform::app_data_dir(), open_vault_folder(root));
}

DeviceIdentity sync_context_claim(SyncState& state, const db::DataRoot& root, const std::string& id) {
    return device_slot_claim(state.devices, platform::app_data_dir(), open_vault_folder(root), id);
}

}  // namespace ovik::sync
