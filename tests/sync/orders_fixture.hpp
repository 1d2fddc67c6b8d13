#pragma once
// Every order of a small scope of steps over three devices of one group: the sequences (local
// saves, deletions and restarts, the person's steps on the Sync screen, each followed by the
// sync steps of any devices in any order), what the merge's rules name as the outcome of the
// versions a sequence made, and a shard's run of them with its count. The roads (the change
// notes, live links, a live pair beside a device on the folder alone) bring their own devices;
// orders_checks.hpp holds the checks of what the person sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/db.hpp"
#include "support/scoped_env.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/entry.hpp"
#include "sync/apply/standing_show.hpp"
#include "sync/ledger/clock.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/ledger_table.hpp"
#include "sync/ledger/standing_store.hpp"

namespace ovik::test::orders {

inline constexpr int kShards = 8;
inline constexpr const char* kNames = "ABCD";

// One step on device `at`: a save ('s'), a deletion ('d'), a restart of the program ('x'), the
// text of an earlier version written again ('w'), a conflict settled "mine", "theirs" or "both"
// ('m', 't', 'b'), a row of the sync trash put back ('p'); or a sync step ('r'), whose `at` the
// road reads as it will (a device's round, a pair's link), or the live pair's link carrying
// what waits on it ('l', `at` unused).
struct Step {
    char what;
    std::size_t at;
};
using Sequence = std::vector<Step>;

inline bool is_sync_step(const Step& s) { return s.what == 'r' || s.what == 'l'; }

// Sync steps are numbered 0 to 2 for the road's three 'r' steps and 3 for the live pair's link
// where the road has one.
inline Step sync_step(std::size_t n) { return n < 3 ? Step{'r', n} : Step{'l', 0}; }

struct Scope {
    std::size_t saves = 0, deletes = 0, restarts = 0;
    std::size_t gap = 0;    // the sync steps after each local step: every order of up to this many
    bool last_gap = false;  // sync steps after the last local step too, before settling
    std::size_t writes = 0;   // texts written again
    std::size_t symbols = 3;  // the sync steps there are (4: the live pair's link too)
};

// Thousands of libraries: in memory where the machine has it, so the rounds wait on no disk.
inline void in_memory(std::optional<ScopedEnvVar>& tmp) {
    if (std::filesystem::is_directory("/dev/shm")) tmp.emplace("TEST_TMPDIR", "/dev/shm/");
}

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
inline constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
inline constexpr bool kSanitized = false;
#endif

inline std::string text_of(const Sequence& s) {
    std::string out;
    for (const auto& step : s) {
        if (!out.empty()) out += ' ';
        out += step.what;
        if (step.what != 'l') out += kNames[step.at];
    }
    return out;
}

// Every order of every subset of the sync steps, up to `most` long, the empty one first.
inline std::vector<std::vector<std::size_t>> step_orders(std::size_t most, std::size_t symbols = 3) {
    std::vector<std::vector<std::size_t>> out{{}};
    for (std::size_t len = 1; len <= most; ++len) {
        std::vector<std::size_t> pick(len, 0);
        for (;;) {
            if (std::set<std::size_t>(pick.begin(), pick.end()).size() == len) out.push_back(pick);
            std::size_t at = 0;
            while (at < len && ++pick[at] == symbols) pick[at++] = 0;
            if (at == len) break;
        }
    }
    return out;
}

// The local steps in every order (each on every device), each followed by every order of sync
// steps the gap allows.
inline std::vector<Sequence> sequences_of(const Scope& scope) {
    std::vector<std::string> kinds;  // the orders of the local steps, as 's', 'd', 'x' and 'w'
    const auto grow = [&](auto&& self, std::string so_far, std::size_t s, std::size_t d, std::size_t x,
                          std::size_t w) -> void {
        if (!so_far.empty()) kinds.push_back(so_far);
        if (s < scope.saves) self(self, so_far + 's', s + 1, d, x, w);
        if (d < scope.deletes) self(self, so_far + 'd', s, d + 1, x, w);
        if (x < scope.restarts && !so_far.empty()) self(self, so_far + 'x', s, d, x + 1, w);
        if (w < scope.writes && !so_far.empty()) self(self, so_far + 'w', s, d, x, w + 1);
    };
    grow(grow, "", 0, 0, 0, 0);
    const auto gaps = step_orders(scope.gap, scope.symbols);
    std::vector<Sequence> out;
    for (const auto& kind : kinds) {
        const std::size_t n = kind.size();
        const std::size_t gapped = scope.last_gap ? n : n - 1;
        std::vector<std::size_t> devs(n, 0), gap(n, 0);
        for (;;) {
            Sequence seq;
            for (std::size_t i = 0; i < n; ++i) {
                seq.push_back({kind[i], devs[i]});
                for (auto r : gaps[gap[i]]) seq.push_back(sync_step(r));
            }
            out.push_back(std::move(seq));
            // The next placement: gaps turn fastest, then the devices.
            std::size_t at = 0;
            while (at < gapped && ++gap[at] == gaps.size()) gap[at++] = 0;
            if (at < gapped) continue;
            at = 0;
            while (at < n && ++devs[at] == 3) devs[at++] = 0;
            if (at == n) break;
        }
    }
    return out;
}

// Every run of up to `most` sync steps in which no step follows one of the same device or pair
// (that one would find nothing new), the empty one first.
inline std::vector<std::vector<std::size_t>> step_runs(std::size_t most, std::size_t symbols = 3) {
    std::vector<std::vector<std::size_t>> out{{}};
    for (std::size_t at = 0; at < out.size(); ++at) {
        if (out[at].size() == most) continue;
        for (std::size_t next = 0; next < symbols; ++next)
            if (out[at].empty() || out[at].back() != next) {
                auto longer = out[at];
                longer.push_back(next);
                out.push_back(std::move(longer));
            }
    }
    return out;
}

// Two devices save one item apart, then one of the three deletes it: any run of up to one sync
// step after the first save, of up to four after the second and of up to two after the
// deletion, each step of any device (the orders in which such edits and a deletion have split
// devices for good).
inline std::vector<Sequence> save_save_delete_sequences() {
    const auto one = step_runs(1), four = step_runs(4), two = step_runs(2);
    std::vector<Sequence> out;
    for (std::size_t x = 0; x < 3; ++x)
        for (std::size_t y = 0; y < 3; ++y) {
            if (x == y) continue;
            for (std::size_t d = 0; d < 3; ++d)
                for (const auto& g1 : one)
                    for (const auto& g2 : four)
                        for (const auto& g3 : two) {
                            Sequence seq{{'s', x}};
                            for (auto r : g1) seq.push_back({'r', r});
                            seq.push_back({'s', y});
                            for (auto r : g2) seq.push_back({'r', r});
                            seq.push_back({'d', d});
                            for (auto r : g3) seq.push_back({'r', r});
                            out.push_back(std::move(seq));
                        }
        }
    return out;
}

// A fixed line of local steps, each tried on every device and followed by every run of sync
// steps its place allows: `steps[i]` are the steps tried at place i ("mtb": each choice in
// turn), `runs[i]` the longest run after it. Two saves or deletions one after the other on one
// device with no sync step between are one step as the others see it: left out.
struct Shape {
    std::vector<std::string> steps;
    std::vector<std::size_t> runs;
    std::size_t symbols = 3;
};

inline std::vector<Sequence> shaped(const Shape& shape) {
    std::vector<std::vector<std::vector<std::size_t>>> runs;
    for (auto most : shape.runs) runs.push_back(step_runs(most, shape.symbols));
    std::vector<Sequence> out;
    const auto grow = [&](auto&& self, std::size_t place, Sequence so_far, std::optional<Step> last) -> void {
        if (place == shape.steps.size()) {
            out.push_back(std::move(so_far));
            return;
        }
        for (char what : shape.steps[place])
            for (std::size_t at = 0; at < 3; ++at) {
                const bool plain = what == 's' || what == 'd';
                if (last && plain && (last->what == 's' || last->what == 'd') && last->at == at) continue;
                for (const auto& run : runs[place]) {
                    Sequence seq = so_far;
                    seq.push_back({what, at});
                    for (auto r : run) seq.push_back(sync_step(r));
                    self(self, place + 1, std::move(seq), run.empty() ? std::optional<Step>(Step{what, at}) : std::nullopt);
                }
            }
    };
    grow(grow, 0, {}, std::nullopt);
    return out;
}

// A version a step made, as recorded then, with the body it had; `step` (from 1) and `on` (the
// device's place) where the explorer knows them.
struct Made {
    sync::Entry entry;
    std::optional<nlohmann::json> body;
    std::size_t step = 0, on = 0;
};


// What the checks read of one device.
struct DeviceView {
    db::Db& db;
    std::function<std::optional<nlohmann::json>(const std::string& kind, const std::string& id)> body;
    std::string device;  // its id, where a check asks which device wrote a version
};

inline std::vector<sync::Entry> ledger_of(db::Db& db) {
    std::vector<sync::Entry> out;
    auto conn = db.lock();
    for (auto st = conn->prepare(std::string(sync::kLedgerSelect) + " ORDER BY kind, id"); st.step();)
        out.push_back(sync::ledger_row_read(st).entry);
    return out;
}

// What a library holds, to compare devices: each ledger row's item, version and whether it
// is deleted, with the item's body.
inline std::string library_of(const DeviceView& d) {
    std::string out;
    for (const auto& e : ledger_of(d.db)) {
        out += e.kind + " " + e.id + " " + e.hash.substr(0, 12) + (e.deleted ? " deleted" : " live");
        const auto body = d.body(e.kind, e.id);
        out += body ? " " + sync::sync_item_body_key(e.kind, *body).substr(0, 12) : std::string(" none");
        out += "\n";
    }
    return out;
}

inline std::string states_of(const std::vector<DeviceView>& devices, const std::string& kind, const std::string& item) {
    std::string out;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        out += std::string(1, kNames[i]) + ":\n" + library_of(devices[i]);
        for (const auto& e : ledger_of(devices[i].db)) {
            if (e.kind != kind || e.id != item) continue;
            out += "  row ver " + std::to_string(e.ver) + " by " + e.device.substr(0, 2) + " history";
            for (const auto& h : e.history) out += " " + h.substr(0, 12);
            out += "\n";
        }
    }
    return out;
}

// What stands on a device: its row of the item (unless a merged chat) and the versions beside it.
inline std::vector<sync::Entry> standing_on(db::Db& db, const std::string& kind, const std::string& item) {
    std::vector<sync::Entry> out = sync::entries_of(sync::standing_beside_read(db, kind, item));
    if (auto row = sync::sync_items_read(db, kind, item); row && !sync::merge_row(row->entry)) out.push_back(row->entry);
    return out;
}

// Once the devices hold one library: is it the answer for what the steps made? The versions no
// other made version was made after stand on every device, and the library shows what they give
// (apply/standing_show.hpp): of cards the first live one in the version order (device, then hash)
// where another is no answer beside it, of chats their join (each message of every live one is
// in the chat or one of its branches, where one outlives a deletion of the chat it branched
// from, or in an open conflict that lists it); an edit outlives a deletion it parted from.
inline std::string named_version(const std::vector<DeviceView>& devices, const std::string& kind, const std::string& item,
                                 const std::vector<Made>& made) {
    if (made.empty()) return {};
    std::vector<sync::Version> all;
    for (const auto& m : made) all.push_back({m.entry, m.entry.deleted ? nlohmann::json() : m.body.value_or(nlohmann::json())});
    const auto heads = sync::versions_standing(all);
    const sync::BaseLookup base = [&all](const std::string& h) -> std::optional<nlohmann::json> {
        for (const auto& v : all)
            if (v.entry.hash == h && !v.entry.deleted) return sync::without_messages(v.body);
        return std::nullopt;
    };
    const auto want = sync::standing_show(heads, base, devices.front().device);
    const auto states = [&] { return "\n" + states_of(devices, kind, item); };
    const DeviceView& d = devices.front();
    std::set<std::string> wanted, here;
    for (const auto& h : heads) wanted.insert(sync::version_id(h.entry));
    for (const auto& e : standing_on(d.db, kind, item)) here.insert(sync::version_id(e));
    if (here != wanted)
        return "A holds " + std::to_string(here.size()) + " standing versions, not the " + std::to_string(wanted.size()) +
               " no made version was made after" + states();
    std::optional<sync::Entry> row;
    if (auto r = sync::sync_items_read(d.db, kind, item)) row = r->entry;
    if (!row) return "the item has no ledger row" + states();
    if (want.row.deleted) return row->deleted ? std::string() : "an edit outlives the deletion that covers it" + states();
    if (row->deleted) return "a deletion wins over an edit it parted from" + states();
    if (kind == "vode") {
        std::set<std::string> shown;
        for (const auto& e : ledger_of(d.db)) {
            if (e.kind != kind || e.deleted || (e.id != item && !e.id.starts_with(item + "~"))) continue;
            if (auto body = d.body(kind, e.id))
                for (const auto& m : (*body)["messages"]) shown.insert(m["content"].get<std::string>());
        }
        // A fork whose branch the person deleted is not made again: its version waits in the
        // open conflict that lists it.
        {
            auto conn = d.db.lock();
            auto st = conn->prepare("SELECT body FROM sync_conflicts WHERE kind=?1 AND item=?2 AND resolved_at IS NULL AND body IS NOT NULL");
            st.bind_all(kind, item);
            while (st.step()) {
                const auto body = nlohmann::json::parse(st.get_text(0), nullptr, false);
                if (body.is_object() && body.contains("messages") && body["messages"].is_array())
                    for (const auto& m : body["messages"])
                        if (m.is_object() && m.contains("content") && m["content"].is_string()) shown.insert(m["content"].get<std::string>());
            }
        }
        for (const auto& head : heads) {
            if (head.entry.deleted) continue;
            // A version that changed nothing since one beside it last met it is no answer: what
            // the other did to the chat since (a text written again without a message) stands.
            const bool quiet = std::any_of(heads.begin(), heads.end(), [&](const sync::Version& other) {
                return !other.entry.deleted && sync::version_unchanged_beside(head.entry, other.entry);
            });
            if (quiet) continue;
            for (const auto& m : head.body["messages"])
                if (!shown.contains(m["content"].get<std::string>()))
                    return "the message " + m["content"].get<std::string>() + " is in no chat" + states();
        }
    }
    if (row->hash != want.row.hash)
        return "the " + std::string(kind == "vode" ? "chat" : "card") + " holds " + row->hash.substr(0, 12) + ", not " +
               want.row.hash.substr(0, 12) + states();
    return {};
}

// Runs this shard's share of `all` for one item kind with `run` (an empty answer when the
// sequence ended well, else what went wrong; `ran` false for a sequence that repeats another)
// and reports how many ran and ended well. OVIK_ORDERS_ONLY ("sA rB dC|dA") runs those
// sequences alone on shard 0; OVIK_ORDERS_SAY prints every sequence that ended apart.
inline void shard_run(int shard, const std::string& road, const std::string& kind, std::vector<Sequence> all,
                      const std::function<std::string(const Sequence&, bool& ran)>& run) {
    const char* only = std::getenv("OVIK_ORDERS_ONLY");
    const bool say = only != nullptr || std::getenv("OVIK_ORDERS_SAY") != nullptr;
    if (only) {
        if (shard != 0) return;
        std::vector<Sequence> picked;
        for (std::string rest = only; !rest.empty();) {
            const auto bar = rest.find('|');
            const std::string one = rest.substr(0, bar);
            rest = bar == std::string::npos ? std::string() : rest.substr(bar + 1);
            for (const auto& s : all)
                if (text_of(s) == one) picked.push_back(s);
        }
        all = std::move(picked);
    }
    const std::size_t stride = only ? 1 : kShards;
    std::size_t ran = 0, ended_well = 0, shown = 0;
    for (std::size_t i = only ? 0 : static_cast<std::size_t>(shard); i < all.size(); i += stride) {
        bool counted = true;
        const std::string wrong = run(all[i], counted);
        if (!counted) continue;
        ++ran;
        if (wrong.empty()) {
            ++ended_well;
            continue;
        }
        if (say) std::printf("ended apart: %s %s: %s\n", kind.c_str(), text_of(all[i]).c_str(), wrong.substr(0, wrong.find('\n')).c_str());
        if (shown++ < 5) ADD_FAILURE() << kind << ": " << text_of(all[i]) << ": " << wrong;
    }
    std::printf("orders %s %s shard %d: %zu sequences ran, %zu ended in one library at rest\n", road.c_str(), kind.c_str(),
                shard, ran, ended_well);
    EXPECT_EQ(ended_well, ran) << kind;
}

}  // namespace ovik::test::orders
