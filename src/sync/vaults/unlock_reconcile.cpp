/*
 * Runs the catch-up in a fixed order: settle the identity, scan under the vault's lock, tidy
 * conflict copies, wake the worker. The identity and tidy steps catch their own exceptions, so the
 * rest still runs after them. A failure elsewhere ends the run at the outer handler, which logs
 * it, and the worker is then not woken.
 */
#include "sync/vaults/unlock_reconcile.hpp"

#include <iostream>

#include "core/error.hpp"
#include "sync/apply/conflicts.hpp"
#include "sync/ledger/group_reads.hpp"
#include "sync/ledger/scan.hpp"
#include "sync/takeover/identity_reconcile.hpp"

namespace ovik::sync {
namespace {

// The open vault's identity; "the vault is not open" without one.
DeviceIdentity open_identity(const UnlockReconcile& r, const std::filesystem::path& app_data) {
    const auto folder = r.root.peek();
    if (!folder) throw Error("the vault is not open");
    return open_vault_identity(r.state.devices, app_data, *folder);
}

void identity_step(const UnlockReconcile& r, const std::filesystem::path& app_data, const std::string& folder) {
    try {
        if (identity_reconcile(r.vault, r.db, r.state.devices, app_data, folder))
            std::cerr << "[sync] this device took back its identity from before the swap\n";
    } catch (const std::exception& e) {
        std::cerr << "[sync] device identity: " << error_text(e) << "\n";
    }
}

void folder_copies_step(const UnlockReconcile& r, const std::string& folder, const std::string& device) {
    try {
        const ApplyCtx ctx{folder, device, r.db, r.vault, r.images, r.locks.of(folder), &r.state.pics};
        const auto [settled, copies] = conflicts_tidy_at_unlock(ctx);
        if (settled != 0 || copies != 0)
            std::cerr << "[sync] settled " << settled << " conflict(s) that differed only by a same-named folder; "
                      << copies << " copy(ies) out of the trash\n";
    } catch (const std::exception& e) {
        std::cerr << "[sync] folder copies: " << error_text(e) << "\n";
    }
}

}  // namespace

void sync_after_local_change(const UnlockReconcile& r) {
    try {
        if (!sync_is_on_for_vault(r.vault, r.db)) return;
        const auto app_data = r.app_data();
        if (const auto folder = r.root.peek()) identity_step(r, app_data, *folder);
        // Opened after identity_step, which may have changed it, so the scan runs under the
        // settled id. If no vault is open this throws, and nothing is scanned.
        const auto identity = open_identity(r, app_data);
        const auto folder = r.root.get();
        std::size_t changed = 0;
        {
            // The block ends the hold before folder_copies_step passes the same vault's lock on to
            // the tidy-up. Inside it the locks are released in reverse order, `scans` before
            // `hold`.
            auto& lock = r.locks.of(folder);
            auto hold = lock.exclusive();
            std::lock_guard scans(lock.scans());
            changed = ledger_scan(r.db, r.vault, identity.id, ScanScope::all()).changed.size();
        }
        if (changed != 0) std::cerr << "[sync] unlock reconcile: " << changed << " item(s) changed\n";
        folder_copies_step(r, folder, open_identity(r, app_data).id);
        // Not tied to `changed`: the worker is woken even after a scan that found nothing.
        r.state.worker_wake.run();
    } catch (const std::exception& e) {
        std::cerr << "[sync] unlock reconcile failed: " << error_text(e) << "\n";
    }
}

}  // namespace ovik::sync
