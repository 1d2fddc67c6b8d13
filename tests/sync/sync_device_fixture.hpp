#pragma once
// One device of a sync group in the test process: a real vault library with its ledger, the
// vault's sync lock and this device's id, and the batch it would send (every ledger row with
// the item's body).
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "storage/card_library_fixture.hpp"
#include "sync/apply/apply.hpp"
#include "sync/apply/ledger_bridge.hpp"
#include "sync/ledger/ledger_table.hpp"

namespace ovik::test {

struct SyncDevice : CardLibrary {
    std::string id;
    sync::VaultSyncLock lock;
    sync::PicsWritten pics;
    sync::ApplyCtx ctx;

    explicit SyncDevice(std::string device)
        : id(std::move(device)), ctx{v.dir.path(), id, db, v.vault, images, lock, &pics} {}

    // Records local changes of every kind, as a save's recording would.
    void scan() {
        auto hold = lock.exclusive();
        sync::ledger_scan_held(ctx, {"card", "vode", "folder", "folder_item", "art"});
    }

    std::vector<sync::Entry> rows() {
        std::vector<sync::Entry> out;
        auto conn = db.lock();
        for (auto st = conn->prepare(std::string(sync::kLedgerSelect) + " ORDER BY kind, id"); st.step();)
            out.push_back(sync::ledger_row_read(st).entry);
        return out;
    }

    // What this device sends: every row with its item's current body (null for a deletion).
    std::vector<sync::Incoming> batch() {
        std::vector<sync::Incoming> out;
        for (auto& e : rows()) {
            sync::Incoming in;
            in.entry = e;
            if (!e.deleted) {
                auto loaded = sync::item_body_load(ctx, e.kind, e.id);
                if (!loaded) continue;
                in.times = loaded->times;
                in.body = loaded->body;
            }
            out.push_back(std::move(in));
        }
        return out;
    }

    sync::ApplyOutcome apply(const std::vector<sync::Incoming>& batch) { return sync::apply_entries(ctx, false, batch); }

    std::optional<nlohmann::json> body(const std::string& kind, const std::string& item) {
        auto loaded = sync::item_body_load(ctx, kind, item);
        if (!loaded) return std::nullopt;
        return loaded->body;
    }
    std::optional<sync::Entry> row(const std::string& kind, const std::string& item) {
        return sync::ledger_row_of(db, kind, item);
    }
};

}  // namespace ovik::test
