#pragma once
// The steps a person takes on the Sync screen, on one device, through what the page's commands
// call: settling an open conflict ("mine", "theirs" or "both") and putting a row of the sync
// trash back, each announced to the device's live sessions as the commands announce them.
// Each reads first what the page shows (the conflict's `ours` and `theirs`, the trash row), so
// a test can tell whether the step kept what it names.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "library/backup_job.hpp"
#include "sync/apply/conflicts.hpp"
#include "sync/apply/trash.hpp"
#include "sync/group/group_store.hpp"
#include "sync/live/changed_here.hpp"

namespace ovik::test::person {

// What the steps of one device act through: its library (under the lock its rounds and live
// sessions take), its backup slot and its live sessions' channels.
struct Hands {
    sync::ApplyCtx ctx;
    library::BackupJob& job;
    sync::LiveChannels& channels;
};

// An open conflict as the page lists it.
struct Listed {
    std::string id, kind, item, reason;
    bool mine = false;
    nlohmann::json ours, theirs;  // null where that side is a deletion (or gone)
    std::optional<std::string> branch;
};

// Open conflicts over the item or one of its copies and branches ("item~..."), as the page
// lists them, in the order of their ids: the page lists the oldest first, and when each was
// recorded (in whole seconds) would make a test's choice differ from run to run.
inline std::vector<Listed> listed(Hands& h, const std::string& kind, const std::string& item) {
    std::vector<Listed> out;
    const auto open = sync::conflict_rows_read(h.ctx.db, std::nullopt);
    for (const auto& c : sync::sync_conflicts_list(h.ctx, {})) {
        const std::string k = c["kind"], i = c["item"];
        if (k != kind || (i != item && !i.starts_with(item + "~"))) continue;
        Listed l{c["id"], k, i, c["reason"], c["mine"].get<bool>(), nlohmann::json::parse(c["ours"].dump()),
                 nlohmann::json::parse(c["theirs"].dump()), {}};
        for (const auto& row : open)
            if (row.id == l.id) l.branch = row.branch;
        out.push_back(std::move(l));
    }
    std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.id < b.id; });
    return out;
}

// The roster's names, as the command reads them for the copy that "both" makes.
inline sync::DeviceNames names_of(Hands& h) {
    sync::DeviceNames names;
    for (const auto& m : sync::roster_load(h.ctx.vault, h.ctx.db)) names.emplace(m.device, m.name);
    return names;
}

// The id of the second copy "both" makes of an edit conflict (none for other reasons).
inline std::optional<std::string> both_copy_id(Hands& h, const Listed& c) {
    if (c.reason == "fork" || c.reason == "deleted") return std::nullopt;
    const auto rows = sync::conflict_rows_read(h.ctx.db, c.id);
    if (rows.empty()) return std::nullopt;
    const auto names = names_of(h);
    const auto name = names.find(rows.front().loser_device);
    return sync::both_copy_make(rows.front(), name != names.end() ? name->second : "another device").first;
}

// Settles one listed conflict as the person's choice does; the pairs it changed.
inline sync::Changed settle(Hands& h, const Listed& c, const std::string& choice) {
    sync::Changed changed;
    sync::sync_conflicts_resolve(h.ctx, h.job, names_of(h), c.id, choice, changed);
    sync::changed_here(h.channels, h.ctx.db, changed, nullptr);
    return changed;
}

// A row of the sync trash.
struct Trashed {
    std::int64_t n = 0;
    std::string kind, id, why;
    nlohmann::json body;
};

// The trash rows of the item or one of its copies and branches, newest first.
inline std::vector<Trashed> trashed(db::Db& db, const std::string& kind, const std::string& item) {
    std::vector<Trashed> out;
    auto conn = db.lock();
    auto st = conn->prepare("SELECT n, kind, id, why, body FROM sync_trash WHERE kind=?1 AND (id=?2 OR substr(id, 1, "
                            "length(?2) + 1) = ?2 || '~') ORDER BY n DESC");
    st.bind_all(kind, item);
    while (st.step())
        out.push_back({st.get_int64(0), st.get_text(1), st.get_text(2), st.get_text(3),
                       nlohmann::json::parse(st.get_text(4), nullptr, false)});
    return out;
}

// Puts one trash row back as the page's restore does; the pairs it changed.
inline sync::Changed put_back(Hands& h, const Trashed& row) {
    auto changed = sync::sync_trash_put_back(h.ctx, h.job, row.n);
    sync::changed_here(h.channels, h.ctx.db, changed, nullptr);
    return changed;
}

}  // namespace ovik::test::person
