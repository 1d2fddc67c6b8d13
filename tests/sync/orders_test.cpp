// Every order of a small scope, on the change notes over one real sync folder: three devices hold
// one item (a card, then a chat); up to two saves and one deletion are placed on any of them,
// each followed by rounds of any devices in any order, then every device runs rounds until
// nothing moves. Each sequence must end with one library on all three, holding the version the
// merge's rules name, and with no device still posting or applying. The device ids are fixed
// (A < B < C) while the steps go to every device, which covers every order of the ids.
// OVIK_ORDERS_SCOPE=full widens the scope (scripts/orders runs it on every core).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "library/card_delete.hpp"
#include "library/vode_delete.hpp"
#include "round_trio_fixture.hpp"
#include "support/scoped_env.hpp"
#include "sync/apply/ledger_bridge.hpp"
#include "sync/ledger/ledger_table.hpp"

using namespace ovik;

namespace {

constexpr int kShards = 8;
const char* const kDevNames = "ABC";

// One step: a save, a deletion or a restart of the program on a device, or a round there.
struct Step {
    char what;  // 's', 'd', 'x' or 'r'
    std::size_t dev;
};
using Sequence = std::vector<Step>;

struct Scope {
    std::size_t saves = 0, deletes = 0, restarts = 0;
    std::size_t gap = 0;  // the rounds after each step: every order of up to this many devices
};

// The scope CI runs, or a wider one named by OVIK_ORDERS_SCOPE: "full" (every order of up to
// two devices' rounds after each step) or "restarts" (a restart of any device anywhere).
Scope scope_of_run() {
    const std::string named = std::getenv("OVIK_ORDERS_SCOPE") ? std::getenv("OVIK_ORDERS_SCOPE") : "";
    if (named == "full") return {2, 1, 0, 2};
    if (named == "restarts") return {2, 1, 1, 1};
    return {2, 1, 0, 1};
}

std::string text_of(const Sequence& s) {
    std::string out;
    for (const auto& step : s) {
        if (!out.empty()) out += ' ';
        out += step.what;
        out += kDevNames[step.dev];
    }
    return out;
}

// Every order of every subset of the devices, up to `most` long, the empty one first.
std::vector<std::vector<std::size_t>> round_orders(std::size_t most) {
    std::vector<std::vector<std::size_t>> out{{}};
    for (std::size_t len = 1; len <= most; ++len) {
        std::vector<std::size_t> pick(len, 0);
        for (;;) {
            std::set<std::size_t> distinct(pick.begin(), pick.end());
            if (distinct.size() == len) out.push_back(pick);
            std::size_t at = 0;
            while (at < len && ++pick[at] == 3) pick[at++] = 0;
            if (at == len) break;
        }
    }
    return out;
}

// The sequences of the scope: the local steps in every order (each on every device), each
// followed by every order of rounds the gap allows.
std::vector<Sequence> sequences_of(const Scope& scope) {
    std::vector<std::string> kinds;  // the orders of the local steps, as 's', 'd' and 'x'
    const auto grow = [&](auto&& self, std::string so_far, std::size_t s, std::size_t d, std::size_t x) -> void {
        if (!so_far.empty()) kinds.push_back(so_far);
        if (s < scope.saves) self(self, so_far + 's', s + 1, d, x);
        if (d < scope.deletes) self(self, so_far + 'd', s, d + 1, x);
        if (x < scope.restarts && !so_far.empty()) self(self, so_far + 'x', s, d, x + 1);
    };
    grow(grow, "", 0, 0, 0);
    const auto gaps = round_orders(scope.gap);
    std::vector<Sequence> out;
    for (const auto& kind : kinds) {
        const std::size_t n = kind.size();
        std::vector<std::size_t> devs(n, 0), gap(n, 0);
        for (;;) {
            Sequence seq;
            for (std::size_t i = 0; i < n; ++i) {
                seq.push_back({kind[i], devs[i]});
                for (auto r : gaps[gap[i]]) seq.push_back({'r', r});
            }
            out.push_back(std::move(seq));
            // The next placement: gaps turn fastest, then the devices.
            std::size_t at = 0;
            while (at < n && ++gap[at] == gaps.size()) gap[at++] = 0;
            if (at < n) continue;
            at = 0;
            while (at < n && ++devs[at] == 3) devs[at++] = 0;
            if (at == n) break;
        }
    }
    return out;
}

std::vector<sync::Entry> ledger_of(test::NotesDevice& d) {
    std::vector<sync::Entry> out;
    auto conn = d.db.lock();
    for (auto st = conn->prepare(std::string(sync::kLedgerSelect) + " ORDER BY kind, id"); st.step();)
        out.push_back(sync::ledger_row_read(st).entry);
    return out;
}

// What a library holds, to compare devices: each ledger row's item, version and whether it
// is deleted, with the item's body.
std::string library_of(test::NotesDevice& d) {
    std::string out;
    for (const auto& e : ledger_of(d)) {
        out += e.kind + " " + e.id + " " + e.hash.substr(0, 12) + (e.deleted ? " deleted" : " live");
        const auto body = d.body(e.kind, e.id);
        out += body ? " " + sync::sync_item_body_key(e.kind, *body).substr(0, 12) : std::string(" none");
        out += "\n";
    }
    return out;
}

// A version a step made, with the body it had.
struct Made {
    sync::Entry entry;
    std::optional<nlohmann::json> body;
};

struct Explorer {
    std::string kind, item;
    std::unique_ptr<test::RoundTrio> start;  // the item on all three, every device at rest

    explicit Explorer(std::string k) : kind(std::move(k)), item(kind == "card" ? "k" : "v") {
        start = std::make_unique<test::RoundTrio>(std::array<std::string, 3>{test::kDevA, test::kDevB, test::kDevC});
        auto& g = *start;
        for (std::size_t i : {0u, 1u, 2u}) g.round(i);  // each hears of the others
        g.dev[0]->d.save_card("c1", "Ann");             // the chat's character
        save(g, 0, "first");
        if (!test::rounds_settle(g, 8)) ADD_FAILURE() << "the start does not come to rest";
        for (std::size_t i : {0u, 1u, 2u})
            if (!g.dev[i]->d.body(kind, item)) ADD_FAILURE() << "the start lacks the item on " << kDevNames[i];
    }

    void save(test::RoundTrio& g, std::size_t i, const std::string& text) {
        auto& d = g.dev[i]->d;
        if (kind == "card") {
            d.save_card(item, text);
        } else {
            std::vector<std::string> messages{"hello"};
            if (auto body = d.body(kind, item)) {
                messages.clear();
                for (const auto& m : (*body)["messages"]) messages.push_back(m["content"].get<std::string>());
            }
            messages.push_back(text);
            d.save_chat(item, messages);
        }
        d.scan();
    }
    // False when there is nothing to delete: the sequence is another one's copy.
    bool remove(test::RoundTrio& g, std::size_t i) {
        auto& d = g.dev[i]->d;
        if (!d.body(kind, item)) return false;
        if (kind == "card")
            library::card_delete(d.images, d.vault, d.db, item, false);
        else
            library::vode_delete(d.images, d.vault, d.db, item);
        sync::ledger_touch(d.ctx, d.me.id, kind, item);
        return true;
    }

    // Runs one sequence; an empty answer when it ended well, else what went wrong. `ran` is
    // false for a sequence that repeats another (a deletion with nothing to delete).
    std::string run(const Sequence& seq, bool& ran) {
        ran = true;
        test::RoundTrio g(test::RoundTrio::CopyOf{*start});
        std::vector<Made> made;  // every version the steps made, as recorded then
        int serial = 0;
        for (const auto& step : seq) {
            switch (step.what) {
                case 's':
                    save(g, step.dev, std::string("from-") + kDevNames[step.dev] + "-" + std::to_string(++serial));
                    break;
                case 'd':
                    if (!remove(g, step.dev)) {
                        ran = false;
                        return {};
                    }
                    break;
                case 'x':
                    g.restart(step.dev);
                    continue;
                default:
                    g.round(step.dev);
                    continue;
            }
            auto& d = g.dev[step.dev]->d;
            made.push_back({sync::sync_items_read(d.db, kind, item)->entry, d.body(kind, item)});
        }
        if (!test::rounds_settle(g, 12)) return "the devices do not come to rest\n" + states(g) + still_moving(g);
        const std::string on_a = library_of(g.dev[0]->d);
        if (library_of(g.dev[1]->d) != on_a || library_of(g.dev[2]->d) != on_a) return "the libraries differ\n" + states(g);
        return named_version(g, made);
    }

    // What two more passes of rounds post and apply.
    std::string still_moving(test::RoundTrio& g) {
        std::string out;
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t i : {1u, 0u, 2u}) {
                const auto before = test::posted(g);
                g.dev[i]->applied.clear();
                g.round(i);
                out += std::string("round on ") + kDevNames[i] + ":";
                const auto after = test::posted(g);
                for (const auto& r : after)
                    if (!std::binary_search(before.begin(), before.end(), r))
                        out += " posted " + std::get<1>(r) + " by " + std::get<0>(r).substr(0, 2);
                for (const auto& [k, id] : g.dev[i]->applied) out += " applied " + k + " " + id;
                out += "\n";
            }
        }
        return out;
    }

    std::string states(test::RoundTrio& g) {
        std::string out;
        for (std::size_t i = 0; i < 3; ++i) {
            out += std::string(1, kDevNames[i]) + ":\n" + library_of(g.dev[i]->d);
            if (const auto row = sync::sync_items_read(g.dev[i]->d.db, kind, item)) {
                out += "  row ver " + std::to_string(row->entry.ver) + " by " + row->entry.device.substr(0, 2) + " history";
                for (const auto& h : row->entry.history) out += " " + h.substr(0, 12);
                out += "\n";
            }
        }
        return out;
    }

    // The merge's answer for what the steps made: of the versions no other one was made from
    // (the heads), an edit wins over a deletion it parted from, and of several edits the one
    // first in the version order (device, then hash) keeps the item.
    std::string named_version(test::RoundTrio& g, const std::vector<Made>& made) {
        if (made.empty()) return {};
        std::vector<const Made*> heads;
        for (const auto& v : made) {
            const bool covered = std::any_of(made.begin(), made.end(), [&](const Made& w) {
                const auto& later = w.entry.history;
                return w.entry.hash != v.entry.hash && std::find(later.begin(), later.end(), v.entry.hash) != later.end();
            });
            if (!covered) heads.push_back(&v);
        }
        const sync::Entry* want = nullptr;
        for (const auto* head : heads) {
            const sync::Entry* h = &head->entry;
            if (h->deleted) continue;
            if (!want || h->device < want->device || (h->device == want->device && h->hash < want->hash)) want = h;
        }
        const auto row = sync::sync_items_read(g.dev[0]->d.db, kind, item);
        if (!row) return "the item has no ledger row\n" + states(g);
        if (!want) return row->entry.deleted ? std::string() : "an edit outlives the deletion that covers it\n" + states(g);
        // Of chats that parted, one may already have become the other's branch, where it
        // outlives a deletion of the chat it branched from.
        if (kind == "vode") return chat_messages_kept(g, heads);
        if (row->entry.deleted) return "a deletion wins over an edit it parted from\n" + states(g);
        if (row->entry.hash != want->hash)
            return "the card holds " + row->entry.hash.substr(0, 12) + ", not " + want->hash.substr(0, 12) + "\n" + states(g);
        return {};
    }

    // A chat's heads are merged or forked, not chosen: every message of every live head is in
    // the chat or one of its branches.
    std::string chat_messages_kept(test::RoundTrio& g, const std::vector<const Made*>& heads) {
        std::set<std::string> shown;
        auto& d = g.dev[0]->d;
        for (const auto& e : ledger_of(d)) {
            if (e.kind != kind || e.deleted || (e.id != item && !e.id.starts_with(item + "~"))) continue;
            if (auto body = d.body(kind, e.id))
                for (const auto& m : (*body)["messages"]) shown.insert(m["content"].get<std::string>());
        }
        for (const auto* head : heads) {
            if (head->entry.deleted || !head->body) continue;
            for (const auto& m : (*head->body)["messages"])
                if (!shown.contains(m["content"].get<std::string>()))
                    return "the message " + m["content"].get<std::string>() + " is in no chat\n" + states(g);
        }
        return {};
    }
};

Explorer& explorer_of(const std::string& kind) {
    static std::map<std::string, std::unique_ptr<Explorer>> made;
    auto& slot = made[kind];
    if (!slot) slot = std::make_unique<Explorer>(kind);
    return *slot;
}

class Orders : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(Orders, EverySequenceEndsInOneLibraryAtRest) {
    // Thousands of libraries: in memory where the machine has it, so the rounds wait on no disk.
    std::optional<test::ScopedEnvVar> tmp;
    if (std::filesystem::is_directory("/dev/shm")) tmp.emplace("TEST_TMPDIR", "/dev/shm/");
    const Scope scope = scope_of_run();
    auto all = sequences_of(scope);
    // Sequences by their texts ("sA rB dC|dA"), in the order given, to look into them.
    if (const char* only = std::getenv("OVIK_ORDERS_ONLY")) {
        std::vector<Sequence> picked;
        for (std::string rest = only; !rest.empty();) {
            const auto bar = rest.find('|');
            const std::string one = rest.substr(0, bar);
            rest = bar == std::string::npos ? std::string() : rest.substr(bar + 1);
            for (const auto& s : all)
                if (text_of(s) == one) picked.push_back(s);
        }
        all = std::move(picked);
        if (GetParam() != 0) return;
    }
    for (const std::string kind : {"card", "vode"}) {
        Explorer& x = explorer_of(kind);
        std::size_t ran = 0, ended_well = 0, shown = 0;
        const std::size_t step = std::getenv("OVIK_ORDERS_ONLY") ? 1 : kShards;
        for (std::size_t i = static_cast<std::size_t>(GetParam()); i < all.size(); i += step) {
            bool counted = false;
            const std::string wrong = x.run(all[i], counted);
            if (!counted) {
                if (std::getenv("OVIK_ORDERS_ONLY") || std::getenv("OVIK_ORDERS_SAY")) std::printf("%s: a repeat of another sequence\n", text_of(all[i]).c_str());
                continue;
            }
            ++ran;
            if (wrong.empty()) {
                ++ended_well;
                continue;
            }
            if (std::getenv("OVIK_ORDERS_SAY"))
                std::printf("ended apart: %s %s: %s\n", kind.c_str(), text_of(all[i]).c_str(), wrong.substr(0, wrong.find('\n')).c_str());
            if (shown++ < 5) {
                ADD_FAILURE() << kind << ": " << text_of(all[i]) << ": " << wrong;
            }
        }
        std::printf("orders %s shard %d: %zu sequences ran, %zu ended in one library at rest\n", kind.c_str(), GetParam(), ran,
                    ended_well);
        EXPECT_EQ(ended_well, ran) << kind;
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, Orders, ::testing::Range(0, kShards));
