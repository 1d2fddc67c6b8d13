#pragma once
// One item (a card, or a chat of a card) on the devices of a round trio, and the local steps of
// a sequence on them: saves, deletions, restarts, texts written again and the person's steps on
// the Sync screen, each recorded as the program records it (under the vault's one sync lock, and
// handed to the device's live sessions), with what the steps made for the checks at rest. The
// change notes' explorer and the mixed road's (a live pair beside a device on the folder alone)
// run their sequences through it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/card_delete.hpp"
#include "library/vode_delete.hpp"
#include "orders_checks.hpp"
#include "orders_fixture.hpp"
#include "person_steps.hpp"
#include "round_trio_fixture.hpp"
#include "sync/apply/ledger_bridge.hpp"
#include "sync/ledger/standing_store.hpp"
#include "sync/live/changed_here.hpp"

namespace ovik::test::orders {

// What one sequence's steps made, and what each device showed after each step.
struct TrioRun {
    std::vector<Made> made;
    PersonLog log;
    int serial = 0;
};

struct TrioExplorer {
    std::string kind, item;
    Json start_body;

    explicit TrioExplorer(std::string k) : kind(std::move(k)), item(kind == "card" ? "k" : "v") {}

    // Fresh devices `g` take the start: each hears of the others, then the item is saved on the
    // first and every device holds it at rest.
    void start_on(RoundTrio& g) {
        for (std::size_t i = 0; i < g.dev.size(); ++i) g.round(i);
        g.dev[0]->d.save_card("c1", "Ann");  // the chat's character
        save(g, 0, "first");
        if (!rounds_settle(g, 8)) ADD_FAILURE() << "the start does not come to rest";
        for (std::size_t i = 0; i < g.dev.size(); ++i)
            if (!g.dev[i]->d.body(kind, item)) ADD_FAILURE() << "the start lacks the item on " << kNames[i];
        start_body = g.dev[0]->d.body(kind, item).value_or(Json());
    }

    std::vector<DeviceView> views_of(RoundTrio& g) {
        std::vector<DeviceView> out;
        for (auto& dev : g.dev)
            out.push_back({dev->d.db, [&d = dev->d](const std::string& kind, const std::string& id) { return d.body(kind, id); },
                           dev->d.me.id});
        return out;
    }
    static person::Hands hands(RoundTrio& g, std::size_t i) {
        return {g.dev[i]->apply_ctx(), g.dev[i]->job, g.dev[i]->state.live_channels};
    }
    // Records local changes of every kind, as a save's recording would, and hands the item to
    // the device's live sessions.
    void recorded(RoundTrio& g, std::size_t i) {
        auto& dev = *g.dev[i];
        const auto ctx = dev.apply_ctx();
        {
            auto hold = ctx.lock.exclusive();
            sync::ledger_scan_held(ctx, {"card", "vode", "folder", "folder_item", "art"});
        }
        sync::changed_here(dev.state.live_channels, dev.d.db, {{kind, item}}, nullptr);
    }

    std::optional<Json> body(RoundTrio& g, std::size_t i) { return g.dev[i]->d.body(kind, item); }

    void save(RoundTrio& g, std::size_t i, const std::string& text) {
        auto& d = g.dev[i]->d;
        if (kind == "card") {
            d.save_card(item, text);
        } else {
            std::vector<std::string> messages{"hello"};
            if (auto b = d.body(kind, item)) {
                messages.clear();
                for (const auto& m : (*b)["messages"]) messages.push_back(m["content"].get<std::string>());
            }
            messages.push_back(text);
            d.save_chat(item, messages);
        }
        recorded(g, i);
    }
    // Writes the text of an earlier version again: the same card, a chat with the same messages.
    void write(RoundTrio& g, std::size_t i, const Json& earlier) {
        auto& d = g.dev[i]->d;
        if (kind == "card") {
            d.save_card(item, earlier["data"]["name"].get<std::string>());
        } else {
            std::vector<std::string> messages;
            for (const auto& m : earlier["messages"]) messages.push_back(m["content"].get<std::string>());
            d.save_chat(item, messages);
        }
        recorded(g, i);
    }
    // False when there is nothing to delete: the sequence is another one's copy.
    bool remove(RoundTrio& g, std::size_t i) {
        auto& dev = *g.dev[i];
        auto& d = dev.d;
        if (!d.body(kind, item)) return false;
        if (kind == "card")
            library::card_delete(d.images, d.vault, d.db, item, false);
        else
            library::vode_delete(d.images, d.vault, d.db, item);
        const auto changed = sync::ledger_touch(dev.apply_ctx(), d.me.id, kind, item);
        sync::changed_here(dev.state.live_channels, d.db, changed, nullptr);
        return true;
    }

    TrioRun run_start(RoundTrio& g) {
        TrioRun run;
        run.log.kind = kind;
        run.log.item = item;
        run.log.given.push_back({0, g.dev[0]->d.me.id, start_body, true, false});
        run.log.edited_from.push_back(start_body);  // every version is made after the start
        if (auto row = sync::sync_items_read(g.dev[0]->d.db, kind, item)) run.made.push_back({row->entry, start_body, 0, 0});
        return run;
    }

    // One local step at place `n` (from 1): false when it finds nothing to act on (no open
    // conflict, an empty trash, nothing to delete, no other text): the sequence is another one's
    // copy. `wrong`: what the device showed right after it, where that is not what it names.
    bool local_step(RoundTrio& g, const Step& step, std::size_t n, TrioRun& run, std::string& wrong) {
        const std::size_t i = step.at;
        auto& d = g.dev[i]->d;
        const auto views = views_of(g);
        const auto before = body(g, i);
        const auto beside = sync::standing_beside_read(d.db, kind, item);  // what a step is made after too
        // A version made here is made over what the device shows and after what stands beside.
        const auto made_after = [&] {
            if (before) run.log.edited_from.push_back(*before);
            for (const auto& v : beside)
                if (!v.body.is_null()) run.log.edited_from.push_back(v.body);
        };
        const auto made_here = [&](bool given) {
            const auto row = sync::sync_items_read(d.db, kind, item);
            const auto now = body(g, i);
            run.made.push_back({row->entry, now, n, i});
            if (given && now) run.log.given.push_back({n, d.me.id, *now, true, false});
            if (given) made_after();
        };
        switch (step.what) {
            case 's':
                save(g, i, std::string("from-") + kNames[i] + "-" + std::to_string(++run.serial));
                run.log.version_made(n, before, true);
                made_here(true);
                return true;
            case 'w': {
                const auto text = text_again(run.log, before);
                if (!text) return false;
                write(g, i, *text);
                if (key_of(kind, body(g, i)) != key_of(kind, *text))
                    ADD_FAILURE() << "the text written again does not read as the earlier version's";
                run.log.version_made(n, before, true);
                made_here(true);
                return true;
            }
            case 'd':
                if (!remove(g, i)) return false;
                run.log.version_made(n, before, true);
                made_here(false);
                return true;
            case 'm':
            case 't':
            case 'b': {
                auto h = hands(g, i);
                const std::string choice = step.what == 'm' ? "mine" : step.what == 't' ? "theirs" : "both";
                if (!settle_step(h, views[i], i, n, choice, run.log, run.made, wrong)) return false;
                made_after();
                return true;
            }
            case 'p': {
                auto h = hands(g, i);
                if (!put_back_step(h, views[i], i, n, run.log, run.made, wrong)) return false;
                made_after();
                return true;
            }
            case 'x':
                g.restart(i);
                return true;
        }
        ADD_FAILURE() << "not a local step: " << step.what;
        return false;
    }

    // The checks at rest beside one library: the merge's named outcome, and with `person` the
    // checks of what the person sees.
    std::string at_rest(RoundTrio& g, const TrioRun& run, bool person) {
        const auto views = views_of(g);
        if (auto wrong = named_version(views, kind, item, run.made); !wrong.empty()) return wrong;
        if (!person) return {};
        return person_checks(views, run.log);
    }
};

}  // namespace ovik::test::orders
