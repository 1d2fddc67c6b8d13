#pragma once
// Devices of one group as the application has them (a library, its round states, the events the
// page gets), running real notes rounds over one shared sync folder; three of them (or four) make
// a trio whose rounds can be run until nothing moves.
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/hex.hpp"
#include "notes_device_fixture.hpp"
#include "sync/devices/device_keys.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/live/changed_here.hpp"
#include "sync/notes/sync_reads.hpp"
#include "sync/round/notes_round.hpp"
#include "sync/round/sync_now.hpp"
#include "sync/transport/folder_setting.hpp"

namespace ovik::test {

inline const sync::RoundFlags kEveryStep{true, false, true, true};

struct RoundDevice {
    NotesDevice d;
    std::string name;
    sync::SyncState state;
    sync::VaultSyncLocks locks;
    library::BackupJob job;
    std::vector<std::pair<std::string, std::string>> applied;
    int notes_events = 0;
    const core::Clock* clock = &core::system_clock();
    std::chrono::milliseconds slot_wait = library::BackupJob::sync_wait;

    // `from`: a device folder whose files this one starts with, as the program started again on it.
    RoundDevice(std::string id, std::string device_name, SharedLibrary& lib, const std::filesystem::path& from = {})
        : d(std::move(id), lib.library, lib.secret, lib.folder.path(), from), name(std::move(device_name)) {}

    sync::Member member() {
        return {d.me.id, core::hex(sync::device_public_own(state.devices, d.me, d.vault)), std::nullopt, name, 1000, false,
                std::nullopt};
    }
    // As the program's: what a round wrote goes on to this device's live sessions too.
    sync::RoundCtx ctx_of(const sync::TransportOpen& open) {
        return sync::RoundCtx{state, locks, d.vault, d.db, job, d.root, d.images, open,
                              [this](const auto& items) {
                                  applied.insert(applied.end(), items.begin(), items.end());
                                  sync::changed_here(state.live_channels, d.db, items, nullptr);
                              },
                              [this] { ++notes_events; }, nullptr, [this] { return d.me; }, *clock, slot_wait};
    }
    // The library's context under the lock the rounds and live sessions take, for the steps a
    // person takes while they may run.
    sync::ApplyCtx apply_ctx() {
        return sync::ApplyCtx{d.dir.path(), d.me.id, d.db, d.vault, d.images, locks.of(d.root.get()), &d.pics};
    }
    sync::RoundSummary round(const sync::TransportOpen& open, sync::RoundFlags flags = kEveryStep, bool manual = true) {
        return sync::sync_notes_round(ctx_of(open), flags, manual);
    }
    // The person's Sync now on this device.
    sync::SyncNow sync_now(const sync::TransportOpen& open) { return sync::sync_now_run(ctx_of(open)); }
    void picture(const std::string& key, const std::string& bytes) {
        std::filesystem::create_directories(d.images.get());
        std::ofstream(d.images.get() + "/" + key + ".img", std::ios::binary) << bytes;
    }
};

inline sync::TransportOpen folder_of(RoundDevice& dev, const std::string& path) {
    sync::sync_folder_set(dev.d.vault, dev.d.db, path);
    return sync::sync_folder_open();
}

// Three devices of a group over one sync folder (or four), with the ids given (the lowest id
// wins what only one can keep).
struct RoundTrio {
    SharedLibrary lib;
    std::vector<std::unique_ptr<RoundDevice>> dev;
    std::vector<sync::TransportOpen> open;

    template <std::size_t N>
    explicit RoundTrio(const std::array<std::string, N>& ids) : RoundTrio(std::vector<std::string>(ids.begin(), ids.end())) {}
    explicit RoundTrio(const std::vector<std::string>& ids) : dev(ids.size()), open(ids.size()) {
        for (std::size_t i = 0; i < ids.size(); ++i) dev[i] = std::make_unique<RoundDevice>(ids[i], kNames[i], lib);
        std::vector<sync::Member> roster;
        for (auto& d : dev) roster.push_back(d->member());
        for (std::size_t i = 0; i < dev.size(); ++i) {
            sync::sync_key_save(dev[i]->d.vault, dev[i]->d.db, lib.secret);
            sync::roster_replace(dev[i]->d.vault, dev[i]->d.db, roster);
            sync::outbox_save(dev[i]->d.vault, dev[i]->d.db, {});
            open[i] = folder_of(*dev[i], lib.folder.path());
        }
    }
    // A trio on copies of another's files: its devices as the program started again on them.
    struct CopyOf {
        const RoundTrio& from;
    };
    explicit RoundTrio(CopyOf c) : dev(c.from.dev.size()), open(c.from.dev.size()) {
        lib.library = c.from.lib.library;
        lib.secret = c.from.lib.secret;
        std::filesystem::copy(c.from.lib.folder.path(), lib.folder.path(),
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
        for (std::size_t i = 0; i < dev.size(); ++i) {
            dev[i] = std::make_unique<RoundDevice>(c.from.dev[i]->d.me.id, kNames[i], lib, c.from.dev[i]->d.dir.path());
            open[i] = folder_of(*dev[i], lib.folder.path());
        }
    }
    void round(std::size_t i) {
        const auto s = dev[i]->round(open[i]);
        EXPECT_TRUE(s.problems.empty()) << dev[i]->name << ": " << s.problems.front();
    }
    // The program on device i ends and starts again on the same files: what it kept in memory
    // alone is gone.
    void restart(std::size_t i) {
        TempFolder copy;
        const std::string was = dev[i]->d.dir.path();
        std::filesystem::copy(was, copy.path(), std::filesystem::copy_options::recursive);
        const std::string id = dev[i]->d.me.id;
        dev[i].reset();
        dev[i] = std::make_unique<RoundDevice>(id, kNames[i], lib, copy.path());
        dev[i]->d.paths_moved(was, dev[i]->d.dir.path());
        open[i] = sync::sync_folder_open();
    }
    // What a device shows of the item, and its ledger row.
    std::string state(std::size_t i, const std::string& kind, const std::string& item) {
        const auto body = dev[i]->d.body(kind, item);
        const auto row = sync::sync_items_read(dev[i]->d.db, kind, item);
        std::string out = body ? sync::sync_item_body_key(kind, *body).substr(0, 12) : std::string("none");
        out += row ? (row->entry.deleted ? " deleted " : " live ") + row->entry.hash.substr(0, 12) : std::string(" no row");
        return out;
    }

    static constexpr const char* kNames[] = {"P", "Q", "T", "U"};
};

// Every record the group has posted so far, as (device, kind, seq): unchanged over a round when
// no device announced or sent anything in it.
inline std::vector<std::tuple<std::string, std::string, std::uint64_t>> posted(RoundTrio& g) {
    std::vector<std::tuple<std::string, std::string, std::uint64_t>> out;
    auto& d = g.dev[0]->d;
    for (const auto& box : {d.group_box(), d.content_box()})
        for (const auto& r : d.box.list(box)) out.emplace_back(r.device, r.kind, r.seq);
    std::sort(out.begin(), out.end());
    return out;
}

// The order in which a pass runs every device's round: the second first, then the first, then
// the rest.
inline std::vector<std::size_t> pass_order(const RoundTrio& g) {
    std::vector<std::size_t> out{1, 0};
    for (std::size_t i = 2; i < g.dev.size(); ++i) out.push_back(i);
    return out;
}

// Rounds of every device until one pass moves nothing posted or applied anywhere; false when
// `limit` passes each still moved something.
inline bool rounds_settle(RoundTrio& g, int limit) {
    for (int pass = 0; pass < limit; ++pass) {
        const auto before = posted(g);
        for (auto& d : g.dev) d->applied.clear();
        for (std::size_t i : pass_order(g)) g.round(i);
        bool quiet = posted(g) == before;
        for (auto& d : g.dev) quiet = quiet && d->applied.empty();
        if (quiet) return true;
    }
    return false;
}

}  // namespace ovik::test
