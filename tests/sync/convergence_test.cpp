// Three devices edit, delete, fork and put back at random, and hand each other their batches
// in random order, repeats included. Once every device has seen every other's latest batch,
// all three hold the same items, and every version any of them recorded is still known: in the
// item's history, or kept as a conflict's other version, or in a trash.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <tuple>

#include "library/card_delete.hpp"
#include "storage/cards_save.hpp"
#include "storage/vode_save.hpp"
#include "sync/apply/sync_tables.hpp"
#include "sync/apply/trash.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync_device_fixture.hpp"

using namespace ovik;
using nlohmann::json;
using ovik::test::SyncDevice;

namespace {

struct ThreeDevices {
    std::mt19937 rng;
    std::vector<std::unique_ptr<SyncDevice>> devices;
    // Every version any device recorded, with the versions it descends from; and which of
    // them were edits (live).
    std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::string>> seen;
    std::set<std::tuple<std::string, std::string, std::string>> edits;
    int serial = 0;

    explicit ThreeDevices(unsigned seed) : rng(seed) {
        for (const char* id : {"d1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "d2bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
                               "d3cccccccccccccccccccccccccccccc"})
            devices.push_back(std::make_unique<SyncDevice>(id));
        // The character every chat belongs to, on every device; never deleted.
        const json keep = {{"id", "keep"}, {"spec_version", "1.0"}, {"data", {{"name", "Keep"}}}};
        storage::card_save_at(devices[0]->root, devices[0]->images, devices[0]->v.vault, devices[0]->db,
                              keep.dump(), true, std::nullopt, core::system_clock());
        devices[0]->scan();
        for (std::size_t i = 1; i < 3; ++i) devices[i]->apply(devices[0]->batch());
    }

    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

    void note(SyncDevice& d) {
        for (const auto& e : d.rows()) {
            seen.emplace(std::make_tuple(e.kind, e.id, e.hash), e.history);
            if (!e.deleted) edits.emplace(e.kind, e.id, e.hash);
        }
    }

    void local_change(SyncDevice& d) {
        const std::string card = "c" + std::to_string(pick(3));
        const std::string chat = "v" + std::to_string(pick(2));
        switch (pick(5)) {
            case 0:
            case 1: {
                const json doc = {{"id", card}, {"spec_version", "1.0"}, {"data", {{"name", "n" + std::to_string(++serial)}}}};
                storage::card_save_at(d.root, d.images, d.v.vault, d.db, doc.dump(), true, std::nullopt,
                                      core::system_clock());
                break;
            }
            case 2:
                if (d.body("card", card)) {
                    library::card_delete(d.images, d.v.vault, d.db, card, false);
                    sync::ledger_touch(d.ctx, d.id, "card", card);
                }
                break;
            case 3: {
                json messages = json::array();
                if (auto b = d.body("vode", chat)) messages = (*b)["messages"];
                messages.push_back({{"role", "user"}, {"content", "m" + std::to_string(++serial)}});
                storage::vode_save(d.root, d.v.vault, d.db,
                                   json{{"id", chat}, {"card_id", "keep"}, {"title", "Chat"}, {"messages", messages}}.dump());
                break;
            }
            case 4: {
                const auto n = d.count("SELECT COALESCE(MAX(n), 0) FROM sync_trash WHERE kind IN ('card', 'vode')");
                library::BackupJob job;
                if (n) sync::sync_trash_put_back(d.ctx, job, n);
                break;
            }
        }
        // Half the saves are left unrecorded: the next apply there records them first.
        if (pick(2)) d.scan();
        note(d);
    }

    void exchange(SyncDevice& from, SyncDevice& to) {
        from.scan();
        note(from);
        to.apply(from.batch());
        note(to);
    }

    // Kept where the user can see it: the item's current version or its history, a conflict's
    // two versions, or a trash row.
    bool kept(const std::string& kind, const std::string& id, const std::string& hash) {
        for (auto& d : devices) {
            if (auto row = d->row(kind, id); row && sync::entry_knows(*row, hash)) return true;
            if (d->count("SELECT COUNT(*) FROM sync_conflicts WHERE kind='" + kind + "' AND item='" + id +
                         "' AND (loser_hash='" + hash + "' OR winner_hash='" + hash + "')") > 0)
                return true;
            auto conn = d->db.lock();
            auto st = conn->prepare("SELECT body FROM sync_trash WHERE kind=?1 AND id=?2");
            st.bind_all(kind, id);
            while (st.step())
                if (sync::sync_item_body_key(kind, json::parse(st.get_text(0))) == hash) return true;
        }
        return false;
    }
};

}  // namespace

TEST(Convergence, ThreeDevicesEndAlikeAndLoseNoEdit) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ThreeDevices g(seed);
        for (int round = 0; round < 40; ++round) {
            g.local_change(*g.devices[g.pick(3)]);
            const auto from = g.pick(3), to = g.pick(3);
            if (from != to) g.exchange(*g.devices[from], *g.devices[to]);
        }
        // Everyone hears everyone until nothing changes any more.
        for (int pass = 0; pass < 6; ++pass)
            for (std::size_t from = 0; from < 3; ++from)
                for (std::size_t to = 0; to < 3; ++to)
                    if (from != to) g.exchange(*g.devices[from], *g.devices[to]);
        const auto rows0 = g.devices[0]->rows();
        for (std::size_t i = 1; i < 3; ++i) {
            const auto rows = g.devices[i]->rows();
            ASSERT_EQ(rows.size(), rows0.size());
            for (std::size_t k = 0; k < rows.size(); ++k) {
                EXPECT_EQ(rows[k].id, rows0[k].id);
                EXPECT_EQ(rows[k].hash, rows0[k].hash) << rows[k].kind << " " << rows[k].id;
                EXPECT_EQ(rows[k].deleted, rows0[k].deleted);
            }
        }
        // An edit is not lost when it is kept, or when a later version that is not lost carries
        // it in its history (a later edit or deletion of that line replaced it).
        std::set<std::tuple<std::string, std::string, std::string>> fine;
        for (const auto& [key, history] : g.seen)
            if (g.kept(std::get<0>(key), std::get<1>(key), std::get<2>(key))) fine.insert(key);
        for (bool grew = true; grew;) {
            grew = false;
            for (const auto& [key, history] : g.seen) {
                if (!fine.count(key)) continue;
                for (const auto& h : history)
                    if (g.seen.count({std::get<0>(key), std::get<1>(key), h}) && fine.emplace(std::get<0>(key), std::get<1>(key), h).second)
                        grew = true;
            }
        }
        for (const auto& key : g.edits)
            EXPECT_TRUE(fine.count(key)) << std::get<0>(key) << " " << std::get<1>(key) << " " << std::get<2>(key);
    }
}
