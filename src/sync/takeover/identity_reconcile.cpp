/*
 * Carries a device identity from a takeover's staging folder over to the library's own folder. The
 * staging path is rebuilt from the marker file, the staged key is checked against the roster, and
 * only then is the slot moved and the earlier identity retired.
 */
#include "sync/takeover/identity_reconcile.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/hex.hpp"
#include "core/utf8.hpp"
#include "db/data_root.hpp"
#include "sync/devices/device_keys.hpp"
#include "sync/group/group_store.hpp"

namespace ovik::sync {

std::string takeover_staging_path(const std::filesystem::path& library) {
    std::ifstream in(library / db::kRootMarkerName, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return {};
    const std::string marker(core::trim_unicode_space(core::utf8_lossy(text.str())));
    std::filesystem::path folder = library;
    if (!folder.has_filename()) folder = folder.parent_path();  // a trailing slash
    const std::string name = core::utf8_lossy(folder.filename().string());
    if (marker.empty() || name.empty() || !folder.has_parent_path() || folder.parent_path() == folder) return {};
    // For "/data/lib/" with the marker "acct7", the trailing slash is dropped and the result is
    // "/data/lib joining acct7".
    return (folder.parent_path() / (name + " joining " + marker)).string();
}

bool identity_reconcile(vault::Vault& vault, db::Db& db, DeviceFiles& files, const std::filesystem::path& app_data,
                        const std::string& library) {
    const std::string staging = takeover_staging_path(library);
    if (staging.empty()) return false;
    // Asked before device_file_load, which makes an identity when none exists.
    if (!device_slot_id(files, app_data, staging)) return false;
    const DeviceIdentity staged = device_file_load(files, app_data, staging);
    std::string staged_public;
    try {
        staged_public = core::hex(device_public_own(files, staged, vault));
    } catch (const std::exception&) {
        return false;  // a key that cannot be had proves nothing
    }
    auto roster = roster_load(vault, db);
    const auto known = std::find_if(roster.begin(), roster.end(), [&](const Member& m) {
        // The id alone is not enough: the member must also be active and hold the same public key.
        return m.device == staged.id && !m.removed && m.public_key == staged_public;
    });
    if (known == roster.end()) return false;
    // Read before the move, which puts the staged identity in this slot and would hide the earlier
    // id.
    const auto before = device_slot_id(files, app_data, library);
    if (!device_slot_move(files, app_data, staging, library)) return false;
    if (before && *before != staged.id) {
        for (auto& m : roster) {
            if (m.device != *before || m.removed) continue;
            m.removed = true;
            m.replaced_by = staged.id;
            roster_upsert(vault, db, {m});
        }
    }
    return true;
}

}  // namespace ovik::sync
