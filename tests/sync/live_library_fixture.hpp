#pragma once
// One device's library for live sessions in the test process: its sync state, and a save hook
// that hands what it saves to its open live sessions, as the program's does.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "storage/card_library_fixture.hpp"
#include "support/temp_folder.hpp"
#include "sync/apply/conflicts_follow.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/membership.hpp"
#include "sync/ledger/save_recorder.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/live/live_session.hpp"
#include "group_member_reads.hpp"

namespace ovik::test {

struct LiveLibrary : CardShelf {
    TempFolder home;
    sync::SyncState state;
    sync::VaultSyncLocks locks;
    library::BackupJob job;
    sync::DeviceIdentity id;

    // `fixed_id`: this device's id, where a test needs the order of the ids to be known.
    explicit LiveLibrary(const std::optional<std::string>& fixed_id = std::nullopt)
        : id(identity_of(state.devices, home.path(), root.get(), fixed_id)) {
        auto recorder = std::make_shared<sync::LedgerRecorder>(locks, state.devices, root,
                                                               [this] { return std::filesystem::path(home.path()); });
        recorder->add_observer([](db::Db& saved, const std::vector<sync::ItemKey>&) { sync::conflicts_follow_saves(saved); });
        recorder->add_observer([this](db::Db& saved, const std::vector<sync::ItemKey>& items) {
            state.live_channels.send(saved, items);
        });
        db.set_save_hook(std::move(recorder));
    }

    static sync::DeviceIdentity identity_of(sync::DeviceFiles& files, const std::string& home, const std::string& folder,
                                            const std::optional<std::string>& fixed_id) {
        if (fixed_id) {
            const std::string file = (std::filesystem::path(home) / sync::kDeviceFileName).string();
            sync::device_file_write(file, {{sync::device_slot(folder), {{"id", *fixed_id}, {"seq", 0}}}});
        }
        return sync::device_file_load(files, home, folder);
    }

    // What a live session of this library runs on; by default no item is open on a phone and
    // no page hears its events.
    sync::LiveServices services(core::Runtime& rt,
                                sync::LeaseLookup leased = [](std::string_view, std::string_view) { return false; },
                                ipc::EventSink* events = nullptr) {
        return sync::LiveServices{.rt = rt, .state = state, .locks = locks, .vault = v.vault, .db = db, .job = job,
                                  .root = root, .images = images, .leased = std::move(leased),
                                  .identity = [this] { return id; },
                                  .scope = [](db::Db&) { return std::optional<std::string>(); },
                                  .events = events, .clock = clock};
    }
    sync::SyncGroupKeys keys() { return group_keys_read(v.vault, db); }
    sync::Member own_member() { return roster_own(v.vault, db, id.id); }
    // When the first copy with `peer` was marked done (milliseconds); none before it is.
    std::optional<std::string> copied(const LiveLibrary& peer) { return sync::sync_state_fetch(db, "copied:" + peer.id.id); }
};

// `joiner` takes `founder`'s library key and sync group and is listed in the founder's roster.
inline void live_group_join(LiveLibrary& founder, LiveLibrary& joiner, const std::string& name) {
    joiner.v.vault.install(founder.v.vault.key());
    const auto key = sync::sync_key_load(founder.v.vault, founder.db).value();
    sync::group_adopt(joiner.v.vault, joiner.db, joiner.state.devices, joiner.id, key,
                      sync::roster_load(founder.v.vault, founder.db), name);
    sync::roster_upsert(founder.v.vault, founder.db, {joiner.own_member()});
}

}  // namespace ovik::test
