// Every order of a small scope on the mixed road: A and B are linked live for the whole
// sequence while all three devices (C on the sync folder alone) run folder rounds. Saves and a
// deletion are placed on any device, each followed by any order of rounds and of the link's
// carrying ("l"), so saves made on A and B before the link carries them race over it; then
// rounds and the link run until nothing moves. Each sequence must end with one library on all
// three at rest (no round posting or applying, the link pushing nothing), holding the version
// the merge's rules name, and with what the person sees agreeing (orders_checks.hpp).
// MixedWalk takes random walks of longer sequences, the person's steps among them, on four
// devices (A and B linked, C and D on the folder alone): fifty in CI, OVIK_ORDERS_WALKS more.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mixed_world_fixture.hpp"
#include "orders_fixture.hpp"
#include "support/scoped_env.hpp"
#include "trio_explorer.hpp"

using namespace ovik;
using namespace ovik::test::orders;

namespace mixed_orders_test {

std::string env_or(const char* name, const std::string& otherwise) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : otherwise;
}

// CI: a save and a deletion, or two saves, placed on any devices, each followed by any one sync
// step (a round of one device, or the link); in the sanitizer build with no sync step between.
// OVIK_ORDERS_SCOPE=mixed: two saves and a deletion, any one sync step after each; two saves
// apart and a deletion with runs of sync steps between; mixedperson: the person's steps of the
// change notes' CI scopes on this road.
std::vector<Sequence> mixed_sequences() {
    const std::string named = env_or("OVIK_ORDERS_SCOPE", "");
    std::vector<Sequence> out;
    const auto add = [&out](std::vector<Sequence> more) { out.insert(out.end(), more.begin(), more.end()); };
    if (named == "mixed") {
        add(sequences_of({2, 1, 0, 1, true, 0, 4}));
        add(shaped({{"s", "s", "d"}, {1, 2, 1}, 4}));
        return out;
    }
    if (named == "mixedperson") {
        add(shaped({{"s", "s", "mtb"}, {0, 2, 1}, 4}));
        add(shaped({{"s", "d", "p"}, {0, 2, 1}, 4}));
        add(shaped({{"s", "s", "w"}, {0, 2, 1}, 4}));
        return out;
    }
    add(sequences_of({1, 1, 0, kSanitized ? 0u : 1u, !kSanitized, 0, 4}));
    for (auto& s : sequences_of({2, 0, 0, kSanitized ? 0u : 1u, !kSanitized, 0, 4}))
        if (std::count_if(s.begin(), s.end(), [](const Step& x) { return !is_sync_step(x); }) > 1) out.push_back(std::move(s));
    return out;
}

struct MixedExplorer : TrioExplorer {
    std::unique_ptr<test::RoundTrio> start;

    MixedExplorer(std::string k, std::vector<std::string> ids) : TrioExplorer(std::move(k)) {
        start = std::make_unique<test::RoundTrio>(ids);
        start_on(*start);
    }

    // `walk`: a step with nothing to act on is passed over instead of making the sequence a copy.
    std::string run(const Sequence& seq, bool& ran, bool walk = false) {
        test::MixedWorld w(*start);
        if (!w.problem.empty()) return w.problem;
        TrioRun r = run_start(w.g);
        std::size_t n = 0;
        for (const auto& step : seq) {
            ++n;
            std::string wrong;
            if (step.what == 'r') {
                w.g.round(step.at);
            } else if (step.what == 'l') {
                if (!w.carry())
                    return "the live pair's link does not come to rest\n" + sights_of(views_of(w.g), kind, item) + w.link_state();
            } else if (!local_step(w.g, step, n, r, wrong)) {
                if (!walk) {
                    ran = false;
                    return {};
                }
            }
            if (!wrong.empty()) return wrong + "\n" + sights_of(views_of(w.g), kind, item);
        }
        if (!w.settle(12)) return "the devices do not come to rest\n" + sights_of(views_of(w.g), kind, item) + w.link_state();
        const auto views = views_of(w.g);
        const std::string on_a = library_of(views[0]);
        for (std::size_t i = 1; i < views.size(); ++i)
            if (library_of(views[i]) != on_a) return "the libraries differ\n" + sights_of(views, kind, item);
        return at_rest(w.g, r, true);
    }
};

const std::vector<std::string> kTrio{test::kDevA, test::kDevB, test::kDevC};

class MixedOrders : public ::testing::TestWithParam<int> {};

TEST_P(MixedOrders, EverySequenceEndsInOneLibraryAtRest) {
    std::optional<test::ScopedEnvVar> tmp;
    in_memory(tmp);
    const auto all = mixed_sequences();
    for (const std::string kind : {"card", "vode"}) {
        MixedExplorer x(kind, kTrio);
        shard_run(GetParam(), "mixed", kind, all, [&](const Sequence& seq, bool& ran) { return x.run(seq, ran); });
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, MixedOrders, ::testing::Range(0, kShards));

// One random walk: `length` steps, each a local step of any kind on any of the four devices, a
// round of any of them, or the link's carrying.
Sequence walk_of(std::mt19937_64& rng, std::size_t length) {
    static constexpr const char* kSteps = "ssssssddwwmtbpprrrrrrll";
    const std::string steps = kSteps;
    Sequence out;
    for (std::size_t i = 0; i < length; ++i) {
        const char what = steps[std::uniform_int_distribution<std::size_t>(0, steps.size() - 1)(rng)];
        out.push_back({what, std::uniform_int_distribution<std::size_t>(0, 3)(rng)});
    }
    return out;
}

class MixedWalk : public ::testing::TestWithParam<int> {};

// OVIK_ORDERS_WALKS walks (50 from seed 1000 unless asked), each of OVIK_ORDERS_LENGTH steps
// (24), the i-th from the seed OVIK_ORDERS_SEED + i (asked for walks without a seed, a random
// one; printed), walk i on shard i mod 8: OVIK_ORDERS_SEED=<a walk's seed> OVIK_ORDERS_WALKS=1
// runs that walk again.
TEST_P(MixedWalk, RandomWalksOnFourDevicesEndInOneLibraryAtRest) {
    // CI takes fifty walks from a fixed seed; asked for walks, they start from a random one.
    const bool asked = std::getenv("OVIK_ORDERS_WALKS") != nullptr;
    const auto walks = std::stoull(env_or("OVIK_ORDERS_WALKS", "50"));
    if (walks == 0) GTEST_SKIP() << "no walks asked for";
    const auto length = std::stoull(env_or("OVIK_ORDERS_LENGTH", "24"));
    const auto base = std::stoull(
        env_or("OVIK_ORDERS_SEED", asked ? std::to_string(std::random_device{}() % 1000000) : std::string("1000")));
    std::printf("orders walk seed %llu, %llu walks of %llu steps\n", base, walks, length);
    std::optional<test::ScopedEnvVar> tmp;
    in_memory(tmp);
    const std::vector<std::string> four{test::kDevA, test::kDevB, test::kDevC, "d4dddddddddddddddddddddddddddddd"};
    std::size_t ran = 0, well = 0, shown = 0;
    for (const std::string kind : {"card", "vode"}) {
        MixedExplorer x(kind, four);
        for (std::size_t i = static_cast<std::size_t>(GetParam()); i < walks; i += kShards) {
            std::mt19937_64 rng(base + i);
            const auto seq = walk_of(rng, length);
            bool counted = true;
            const auto wrong = x.run(seq, counted, true);
            ++ran;
            if (wrong.empty()) {
                ++well;
                continue;
            }
            std::printf("ended apart: %s walk seed %llu: %s: %s\n", kind.c_str(), static_cast<unsigned long long>(base + i),
                        text_of(seq).c_str(), wrong.substr(0, wrong.find('\n')).c_str());
            if (shown++ < 3) ADD_FAILURE() << kind << " walk seed " << base + i << ": " << text_of(seq) << ": " << wrong;
        }
    }
    std::printf("orders walk shard %d: %zu sequences ran, %zu ended in one library at rest\n", GetParam(), ran, well);
    EXPECT_EQ(well, ran);
}

INSTANTIATE_TEST_SUITE_P(Shards, MixedWalk, ::testing::Range(0, kShards));

}  // namespace mixed_orders_test
