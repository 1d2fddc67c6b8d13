#include "sync/state/sync_context.hpp"

#include "core/error.hpp"
#include "platform/paths.hpp"

namespace ovik::sync {

DeviceIdentity sync_context_get(SyncState& state, const db::DataRoot& root) {
    const auto folder = root.peek();
    if (!folder) throw Error("the vault is not open");
    return device_file_load(state.devices, platform::app_data_dir(), *folder);
}

}  // namespace ovik::sync
