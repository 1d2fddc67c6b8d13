// Every order of a small scope on the change notes, over one real sync folder: three devices hold
// one item (a card, then a chat); up to two saves and one deletion are placed on any of them,
// each followed by rounds of any devices in any order, then every device runs rounds until
// nothing moves. Each sequence must end with one library on all three, holding the version the
// merge's rules name, and with no device still posting or applying. The device ids are fixed
// (A < B < C) while the steps go to every device, which covers every order of the ids.
// The person's steps (PersonOrders) run the same way: two saves apart and a choice in the
// conflict they leave, a deletion and a row put back from the trash, a text written again; their
// sequences must also end with what the person sees agreeing (orders_checks.hpp).
// OVIK_ORDERS_SCOPE widens the scope (scripts/orders runs the wider ones on every core).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "orders_fixture.hpp"
#include "round_trio_fixture.hpp"
#include "support/scoped_env.hpp"
#include "trio_explorer.hpp"

using namespace ovik;
using namespace ovik::test::orders;

namespace notes_orders_test {

std::string scope_named() { return std::getenv("OVIK_ORDERS_SCOPE") ? std::getenv("OVIK_ORDERS_SCOPE") : ""; }

// The sequences CI runs (fewer in the sanitizer build, whose rounds take several times as
// long), or a wider scope named by OVIK_ORDERS_SCOPE: "full" (every order of up to two devices'
// rounds after every step), "restarts" (a restart of any device after any step) or "conflicts"
// (two saves apart, then a deletion, with longer runs of rounds between them).
std::vector<Sequence> notes_sequences() {
    const std::string named = scope_named();
    if (named == "full") return sequences_of({2, 1, 0, 2, true});
    if (named == "restarts") return sequences_of({1, 1, 1, 1, true});
    if (named == "conflicts") return save_save_delete_sequences();
    if (kSanitized) return sequences_of({2, 1, 0, 0, true});
    return sequences_of({2, 1, 0, 1, false});
}

// The person's steps. CI: two saves apart, any run of up to three rounds, each choice on any
// device, a round; a save and a deletion apart, rounds, a row put back on any device, a round;
// two saves apart, rounds, a text written again (the sanitizer build: the first two, with up to
// two rounds before the step and none after it). Wider, by name:
// "settle" (a save on any device after the choice; a deletion before it), "putback" (a choice,
// then a row put back; a save after a row put back), "again" (longer runs around the text
// written again; a text written again after a choice).
std::vector<Sequence> person_sequences() {
    const std::string named = scope_named();
    std::vector<Sequence> out;
    const auto add = [&out](const Shape& shape) {
        auto more = shaped(shape);
        out.insert(out.end(), more.begin(), more.end());
    };
    if (named == "settle") {
        add({{"s", "s", "mtb", "s"}, {0, 3, 1, 1}});
        add({{"s", "s", "d", "mtb"}, {0, 3, 2, 0}});
    } else if (named == "putback") {
        add({{"s", "s", "mt", "p"}, {0, 3, 1, 1}});
        add({{"s", "d", "p", "s"}, {0, 3, 1, 1}});
    } else if (named == "again") {
        add({{"s", "s", "w"}, {1, 3, 2}});
        add({{"s", "s", "mt", "w"}, {0, 2, 1, 1}});
    } else if (kSanitized) {
        add({{"s", "s", "mtb"}, {0, 2, 0}});
        add({{"s", "d", "p"}, {0, 2, 0}});
    } else {
        add({{"s", "s", "mtb"}, {0, 3, 1}});
        add({{"s", "d", "p"}, {0, 3, 1}});
        add({{"s", "s", "w"}, {0, 2, 1}});
    }
    return out;
}

std::string still_moving(test::RoundTrio& g) {
    std::string out;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i : test::pass_order(g)) {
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

struct NotesExplorer : TrioExplorer {
    std::unique_ptr<test::RoundTrio> start;  // the item on all three, every device at rest
    bool person;

    NotesExplorer(std::string k, bool person_checks) : TrioExplorer(std::move(k)), person(person_checks) {
        start = std::make_unique<test::RoundTrio>(std::array<std::string, 3>{test::kDevA, test::kDevB, test::kDevC});
        start_on(*start);
    }

    std::string run(const Sequence& seq, bool& ran) {
        test::RoundTrio g(test::RoundTrio::CopyOf{*start});
        TrioRun r = run_start(g);
        std::size_t n = 0;
        for (const auto& step : seq) {
            ++n;
            std::string wrong;
            if (step.what == 'r') {
                g.round(step.at);
            } else if (!local_step(g, step, n, r, wrong)) {
                ran = false;
                return {};
            }
            if (!wrong.empty()) return wrong + "\n" + sights_of(views_of(g), kind, item);
        }
        if (!test::rounds_settle(g, 12))
            return "the devices do not come to rest\n" + sights_of(views_of(g), kind, item) + still_moving(g);
        const auto views = views_of(g);
        const std::string on_a = library_of(views[0]);
        if (library_of(views[1]) != on_a || library_of(views[2]) != on_a)
            return "the libraries differ\n" + (person ? sights_of(views, kind, item) : states_of(views, kind, item));
        return at_rest(g, r, person);
    }
};

class Orders : public ::testing::TestWithParam<int> {};
class PersonOrders : public ::testing::TestWithParam<int> {};

TEST_P(Orders, EverySequenceEndsInOneLibraryAtRest) {
    std::optional<test::ScopedEnvVar> tmp;
    in_memory(tmp);
    const auto all = notes_sequences();
    for (const std::string kind : {"card", "vode"}) {
        NotesExplorer x(kind, false);
        shard_run(GetParam(), "notes", kind, all, [&](const Sequence& seq, bool& ran) { return x.run(seq, ran); });
    }
}

TEST_P(PersonOrders, EveryChoiceKeepsWhatItNamesAndNothingIsLost) {
    std::optional<test::ScopedEnvVar> tmp;
    in_memory(tmp);
    const auto all = person_sequences();
    for (const std::string kind : {"card", "vode"}) {
        NotesExplorer x(kind, true);
        shard_run(GetParam(), "person", kind, all, [&](const Sequence& seq, bool& ran) { return x.run(seq, ran); });
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, Orders, ::testing::Range(0, kShards));
INSTANTIATE_TEST_SUITE_P(Shards, PersonOrders, ::testing::Range(0, kShards));

}  // namespace notes_orders_test
