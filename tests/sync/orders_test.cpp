// Every order of a small scope on the change notes, over one real sync folder: three devices hold
// one item (a card, then a chat); up to two saves and one deletion are placed on any of them,
// each followed by rounds of any devices in any order, then every device runs rounds until
// nothing moves. Each sequence must end with one library on all three, holding the version the
// merge's rules name, and with no device still posting or applying. The device ids are fixed
// (A < B < C) while the steps go to every device, which covers every order of the ids.
// OVIK_ORDERS_SCOPE widens the scope (scripts/orders runs the wider ones on every core).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "library/card_delete.hpp"
#include "library/vode_delete.hpp"
#include "orders_fixture.hpp"
#include "round_trio_fixture.hpp"
#include "support/scoped_env.hpp"
#include "sync/apply/ledger_bridge.hpp"

using namespace ovik;
using namespace ovik::test::orders;

namespace {

// The sequences CI runs (fewer in the sanitizer build, whose rounds take several times as
// long), or a wider scope named by OVIK_ORDERS_SCOPE: "full" (every order of up to two devices'
// rounds after every step), "restarts" (a restart of any device after any step) or "conflicts"
// (two saves apart, then a deletion, with longer runs of rounds between them).
std::vector<Sequence> notes_sequences() {
    const std::string named = std::getenv("OVIK_ORDERS_SCOPE") ? std::getenv("OVIK_ORDERS_SCOPE") : "";
    if (named == "full") return sequences_of({2, 1, 0, 2, true});
    if (named == "restarts") return sequences_of({1, 1, 1, 1, true});
    if (named == "conflicts") return save_save_delete_sequences();
    if (kSanitized) return sequences_of({2, 1, 0, 0, true});
    return sequences_of({2, 1, 0, 1, false});
}

std::vector<DeviceView> views_of(test::RoundTrio& g) {
    std::vector<DeviceView> out;
    for (auto& dev : g.dev)
        out.push_back({dev->d.db, [&d = dev->d](const std::string& kind, const std::string& id) { return d.body(kind, id); }});
    return out;
}

struct NotesExplorer {
    std::string kind, item;
    std::unique_ptr<test::RoundTrio> start;  // the item on all three, every device at rest

    explicit NotesExplorer(std::string k) : kind(std::move(k)), item(kind == "card" ? "k" : "v") {
        start = std::make_unique<test::RoundTrio>(std::array<std::string, 3>{test::kDevA, test::kDevB, test::kDevC});
        auto& g = *start;
        for (std::size_t i : {0u, 1u, 2u}) g.round(i);  // each hears of the others
        g.dev[0]->d.save_card("c1", "Ann");             // the chat's character
        save(g, 0, "first");
        if (!test::rounds_settle(g, 8)) ADD_FAILURE() << "the start does not come to rest";
        for (std::size_t i : {0u, 1u, 2u})
            if (!g.dev[i]->d.body(kind, item)) ADD_FAILURE() << "the start lacks the item on " << kNames[i];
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

    std::string run(const Sequence& seq, bool& ran) {
        test::RoundTrio g(test::RoundTrio::CopyOf{*start});
        std::vector<Made> made;
        int serial = 0;
        for (const auto& step : seq) {
            switch (step.what) {
                case 's':
                    save(g, step.at, std::string("from-") + kNames[step.at] + "-" + std::to_string(++serial));
                    break;
                case 'd':
                    if (!remove(g, step.at)) {
                        ran = false;
                        return {};
                    }
                    break;
                case 'x':
                    g.restart(step.at);
                    continue;
                default:
                    g.round(step.at);
                    continue;
            }
            auto& d = g.dev[step.at]->d;
            made.push_back({sync::sync_items_read(d.db, kind, item)->entry, d.body(kind, item)});
        }
        const auto views = views_of(g);
        if (!test::rounds_settle(g, 12)) return "the devices do not come to rest\n" + states_of(views, kind, item) + still_moving(g);
        const std::string on_a = library_of(views[0]);
        if (library_of(views[1]) != on_a || library_of(views[2]) != on_a)
            return "the libraries differ\n" + states_of(views, kind, item);
        return named_version(views, kind, item, made);
    }

    // What two more passes of rounds post and apply.
    std::string still_moving(test::RoundTrio& g) {
        std::string out;
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t i : {1u, 0u, 2u}) {
                const auto before = test::posted(g);
                g.dev[i]->applied.clear();
                g.round(i);
                out += std::string("round on ") + kNames[i] + ":";
                for (const auto& r : test::posted(g))
                    if (!std::binary_search(before.begin(), before.end(), r))
                        out += " posted " + std::get<1>(r) + " by " + std::get<0>(r).substr(0, 2);
                for (const auto& [k, id] : g.dev[i]->applied) out += " applied " + k + " " + id;
                out += "\n";
            }
        }
        return out;
    }
};

class Orders : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(Orders, EverySequenceEndsInOneLibraryAtRest) {
    // Thousands of libraries: in memory where the machine has it, so the rounds wait on no disk.
    std::optional<test::ScopedEnvVar> tmp;
    if (std::filesystem::is_directory("/dev/shm")) tmp.emplace("TEST_TMPDIR", "/dev/shm/");
    const auto all = notes_sequences();
    for (const std::string kind : {"card", "vode"}) {
        NotesExplorer x(kind);
        shard_run(GetParam(), "notes", kind, all, [&](const Sequence& seq, bool& ran) { return x.run(seq, ran); });
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, Orders, ::testing::Range(0, kShards));
