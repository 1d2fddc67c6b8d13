// Every order of delivery gives one state: three to five devices make versions of one item
// (edits, deletions, choices, rows put back) from what stands on each, carrying what stands
// between them at random; then every version made reaches a fresh device in many orders and
// batchings, and each must end with the same versions standing and show the same row, body and
// open conflicts. Cards and chats (whose versions join or fork) alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sync/apply/merge.hpp"
#include "sync/apply/standing_show.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/clock.hpp"
#include "sync/ledger/versions.hpp"

using namespace ovik;
using nlohmann::json;
using sync::Entry;
using sync::Version;

namespace {

struct World {
    std::string kind;
    std::vector<std::string> devices;
    std::vector<std::vector<Version>> standing;  // what stands on each device
    std::vector<Version> made;                   // every version made, in order
    std::map<std::string, json> heads;           // every live version's body without messages
    std::int64_t at = 1000;

    sync::BaseLookup base() const {
        return [this](const std::string& hash) -> std::optional<json> {
            const auto it = heads.find(hash);
            if (it == heads.end()) return std::nullopt;
            return it->second;
        };
    }
    std::string hash_of(const json& body) const { return sync::sync_item_body_key(kind, body); }

    void keep(std::size_t d, Version v) {
        if (!v.entry.deleted) heads.emplace(v.entry.hash, sync::without_messages(v.body));
        made.push_back(v);
        standing[d] = sync::versions_standing({v});
    }
    // What the device shows, and what stands beside it.
    sync::Shown shown(std::size_t d) const { return sync::standing_show(standing[d], base(), devices[d]); }
    std::vector<Entry> beside(std::size_t d, const sync::Shown& s) const {
        std::vector<Entry> out;
        for (const auto& v : standing[d])
            if (sync::merge_row(s.row) || sync::version_id(v.entry) != sync::version_id(s.row)) out.push_back(v.entry);
        return out;
    }
    void make(std::size_t d, const json& body) {
        const auto s = shown(d);
        Version v{sync::version_next(s.row, beside(d, s), hash_of(body), false, ++at, devices[d], std::nullopt), body};
        keep(d, std::move(v));
    }
    void remove(std::size_t d) {
        const auto s = shown(d);
        if (s.row.deleted) return;
        keep(d, {sync::version_tombstone(s.row, beside(d, s), devices[d], ++at), nullptr});
    }
    json edited(std::size_t d, int serial) const {
        const auto s = shown(d);
        if (kind == "card") return json{{"id", "k"}, {"data", {{"name", "edit " + std::to_string(serial)}}}};
        json body = s.body.is_object() ? s.body : json{{"id", "v"}, {"card_id", "c1"}, {"title", "t"}, {"messages", json::array()}};
        if (serial % 3 == 0)
            body["title"] = "title " + std::to_string(serial);
        else
            body["messages"].push_back(json{{"role", "user"}, {"content", "m" + std::to_string(serial)}});
        return body;
    }
};

struct End {
    std::set<std::string> standing;
    std::string row;
    json body;
    std::set<std::string> conflicts;
    bool operator==(const End&) const = default;
};

End end_of(const World& w, const std::vector<Version>& standing) {
    End e;
    for (const auto& v : standing) e.standing.insert(sync::version_id(v.entry));
    const auto s = sync::standing_show(standing, w.base(), w.devices.front());
    e.row = sync::version_id(s.row);
    e.body = s.body;
    for (const auto& c : s.conflicts) e.conflicts.insert(c.id);
    return e;
}

// A random life of one item on `n` devices.
World life(const std::string& kind, std::size_t n, std::mt19937& rng) {
    World w;
    w.kind = kind;
    for (std::size_t i = 0; i < n; ++i) w.devices.push_back(std::string(32, static_cast<char>('a' + i)));
    w.standing.resize(n);
    const json start = kind == "card" ? json{{"id", "k"}, {"data", {{"name", "start"}}}}
                                      : json{{"id", "v"}, {"card_id", "c1"}, {"title", "t"}, {"messages", json::array()}};
    Version first{sync::version_first(kind, kind == "card" ? "k" : "v", w.hash_of(start), w.at, w.devices[0], std::nullopt),
                  start};
    w.keep(0, first);
    for (std::size_t i = 1; i < n; ++i) w.standing[i] = w.standing[0];
    const int steps = 8 + static_cast<int>(rng() % 8);
    for (int serial = 1; serial <= steps; ++serial) {
        const std::size_t d = rng() % n;
        switch (rng() % 6) {
            case 0:
            case 1:
                w.make(d, w.edited(d, serial));
                break;
            case 2:
                w.remove(d);
                break;
            case 3: {  // a choice: what one standing version holds, made after them all
                const auto& here = w.standing[d];
                const Version& pick = here[rng() % here.size()];
                if (pick.entry.deleted)
                    w.remove(d);
                else
                    w.make(d, pick.body);
                break;
            }
            case 4: {  // a row put back: an earlier version's content
                const Version& back = w.made[rng() % w.made.size()];
                if (!back.entry.deleted) w.make(d, back.body);
                break;
            }
            default: {  // a road carries what stands on one device to another
                const std::size_t from = rng() % n;
                w.standing[d] = sync::standing_absorb(w.standing[d], w.standing[from]);
            }
        }
    }
    return w;
}

}  // namespace

TEST(StandingOrders, EveryOrderOfDeliveryGivesOneState) {
    for (const char* kind : {"card", "vode"})
        for (unsigned seed = 1; seed <= 150; ++seed) {
            std::mt19937 rng(seed);
            const World w = life(kind, 3 + seed % 3, rng);
            SCOPED_TRACE(std::string(kind) + " seed " + std::to_string(seed) + ", " + std::to_string(w.made.size()) + " versions");
            std::vector<Version> order = w.made;
            std::optional<End> first;
            for (int round = 0; round < 40; ++round) {
                std::shuffle(order.begin(), order.end(), rng);
                // Delivered in batches of random size, each batch met at once.
                std::vector<Version> here;
                for (std::size_t at = 0; at < order.size();) {
                    const std::size_t take = 1 + rng() % 3;
                    const std::vector<Version> batch(order.begin() + static_cast<std::ptrdiff_t>(at),
                                                     order.begin() + static_cast<std::ptrdiff_t>(std::min(order.size(), at + take)));
                    here = sync::standing_absorb(here, batch);
                    at += take;
                }
                const End got = end_of(w, here);
                if (!first) {
                    first = got;
                    continue;
                }
                ASSERT_EQ(got.standing, first->standing) << "round " << round;
                ASSERT_EQ(got.row, first->row) << "round " << round;
                ASSERT_EQ(got.body, first->body) << "round " << round;
                ASSERT_EQ(got.conflicts, first->conflicts) << "round " << round;
            }
            // What the devices hold, met in any order, ends where every version does.
            std::vector<Version> joined;
            for (const auto& s : w.standing) joined = sync::standing_absorb(joined, s);
            EXPECT_EQ(end_of(w, joined), *first);
        }
}
