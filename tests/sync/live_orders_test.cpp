// Every order of a small scope on live links: three devices hold one item (a card, then a chat);
// up to two saves and one deletion are placed on any of them, each followed by links between
// any pairs in any order, then links between every pair until all three hold one library. Each
// sequence must end there, holding the version the merge's rules name, with a last link of each
// pair pushing nothing. A link step names the device it leaves out: "rC" links A and B. The
// device ids are fixed (A < B < C) while the steps go to every device and pair.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "library/card_delete.hpp"
#include "library/vode_delete.hpp"
#include "live_link_fixture.hpp"
#include "orders_fixture.hpp"
#include "storage/vode_save.hpp"
#include "support/scoped_env.hpp"
#include "sync/apply/ledger_bridge.hpp"

using namespace ovik;
using namespace ovik::test::orders;

namespace live_orders_test {

using namespace live_link_test;

const std::array<std::optional<std::string>, 3> kIds{"d1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "d2bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
                                                     "d3cccccccccccccccccccccccccccccc"};

// Links take a session's start and end each, and each sequence starts its own three libraries:
// the scope is smaller than the notes' (one save and one deletion), and OVIK_ORDERS_SCOPE=full
// gives it the notes' two saves.
Scope live_scope() {
    const std::string named = std::getenv("OVIK_ORDERS_SCOPE") ? std::getenv("OVIK_ORDERS_SCOPE") : "";
    if (named == "full") return {2, 1, 0, 1, false};
    if (kSanitized) return {1, 1, 0, 0, false};
    return {1, 1, 0, 1, false};
}

struct World : LiveGroup {
    World() : LiveGroup(kIds) {}
    Library& dev(std::size_t i) { return i == 0 ? a : i == 1 ? b : c; }
    // One link between the two devices other than `left_out`, until each holds what the other
    // had; false when they never get there. `pushes`: the items the link carried.
    bool link_pair(std::size_t left_out, std::size_t* pushes = nullptr) {
        Library& x = dev(left_out == 0 ? 1 : 0);
        Library& y = dev(left_out == 2 ? 1 : 2);
        auto pipe = std::make_shared<LivePipe>();
        auto [rx, ry] = link(x, y, pipe);
        const bool met = eventually([&] { return caught_up(x, y); }, std::chrono::seconds(10));
        const auto ex = rx.finish(), ey = ry.finish();
        if (pushes) *pushes = pipe->count(0, "push") + pipe->count(1, "push");
        return met && !ex.error && !ey.error;
    }
    bool one_library() {
        return a.ledger() == b.ledger() && b.ledger() == c.ledger() && a.beside() == b.beside() && b.beside() == c.beside();
    }
};

std::vector<DeviceView> views_of(World& w) {
    std::vector<DeviceView> out;
    for (std::size_t i = 0; i < 3; ++i) {
        Library& lib = w.dev(i);
        out.push_back({lib.db, [&lib](const std::string& kind, const std::string& id) -> std::optional<Json> {
                           auto loaded = sync::sync_item_load_body(lib.db, lib.v.vault, kind, id);
                           if (!loaded) return std::nullopt;
                           return loaded->body;
                       }});
    }
    return out;
}

struct LiveExplorer {
    std::string kind, item;
    explicit LiveExplorer(std::string k) : kind(std::move(k)), item(kind == "card" ? "k" : "v") {}

    std::optional<Json> body(Library& lib) {
        auto loaded = sync::sync_item_load_body(lib.db, lib.v.vault, kind, item);
        if (!loaded) return std::nullopt;
        return loaded->body;
    }
    void save(Library& lib, const std::string& text) {
        if (kind == "card") {
            lib.save(test::card(item, text));
            return;
        }
        Json messages = Json::array();
        if (auto b = body(lib)) messages = (*b)["messages"];
        else messages.push_back({{"role", "user"}, {"content", "hello"}});
        messages.push_back({{"role", "user"}, {"content", text}});
        storage::vode_save(lib.root, lib.v.vault, lib.db,
                           Json{{"id", item}, {"card_id", "c1"}, {"title", "Chat"}, {"messages", messages}}.dump());
    }
    bool remove(Library& lib) {
        if (!body(lib)) return false;
        if (kind == "card")
            library::card_delete(lib.images, lib.v.vault, lib.db, item, false);
        else
            library::vode_delete(lib.images, lib.v.vault, lib.db, item);
        const sync::ApplyCtx ctx{lib.root.get(), lib.id.id, lib.db, lib.v.vault, lib.images, lib.locks.of(lib.root.get()), &lib.state.pics};
        sync::ledger_touch(ctx, lib.id.id, kind, item);
        return true;
    }
    // Links between every pair, in turn, until all three hold one library; false when a link
    // failed or they never do.
    bool settle(World& w) {
        for (int pass = 0; pass < 6; ++pass) {
            for (std::size_t left_out : {2u, 1u, 0u})
                if (!w.link_pair(left_out)) return false;
            if (w.one_library()) return true;
        }
        return false;
    }

    std::string run(const Sequence& seq, bool& ran) {
        World w;
        w.a.save(test::card("c1", "Ann"));  // the chat's character
        save(w.a, "first");
        if (!settle(w)) return "the start does not come to one library";
        std::vector<Made> made;
        int serial = 0;
        for (const auto& step : seq) {
            Library& lib = w.dev(step.at);
            switch (step.what) {
                case 's':
                    save(lib, std::string("from-") + kNames[step.at] + "-" + std::to_string(++serial));
                    break;
                case 'd':
                    if (!remove(lib)) {
                        ran = false;
                        return {};
                    }
                    break;
                default:
                    if (!w.link_pair(step.at)) return "a link never caught up\n" + states_of(views_of(w), kind, item);
                    continue;
            }
            made.push_back({sync::sync_items_read(lib.db, kind, item)->entry, body(lib)});
        }
        const auto views = views_of(w);
        if (!settle(w)) return "the devices do not come to one library\n" + states_of(views, kind, item);
        for (std::size_t left_out : {2u, 1u, 0u}) {
            std::size_t pushes = 0;
            if (!w.link_pair(left_out, &pushes) || pushes != 0)
                return "a link between devices at one library still pushes\n" + states_of(views, kind, item);
        }
        return named_version(views, kind, item, made);
    }
};

class LiveOrders : public ::testing::TestWithParam<int> {};

TEST_P(LiveOrders, EverySequenceEndsInOneLibraryAtRest) {
    std::optional<test::ScopedEnvVar> tmp;
    if (std::filesystem::is_directory("/dev/shm")) tmp.emplace("TEST_TMPDIR", "/dev/shm/");
    const auto all = sequences_of(live_scope());
    for (const std::string kind : {"card", "vode"}) {
        LiveExplorer x(kind);
        shard_run(GetParam(), "live", kind, all, [&](const Sequence& seq, bool& ran) { return x.run(seq, ran); });
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, LiveOrders, ::testing::Range(0, kShards));

}  // namespace live_orders_test
