// The person's steps and the mixed road, each in a small fixed sequence through real notes
// rounds over one sync folder and a real live session: a live pair beside a device on the
// folder alone, a version put back from the trash, a choice in a conflict that a deletion met,
// a settlement and an edit arriving in either order, a long life of edits and saves, an edit of
// the version a choice kept, one content under two histories over a live link, and a conflict
// listed where the person can see it.
// Each asserts the sound outcome: one library on every device, holding what the person chose.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mixed_world_fixture.hpp"
#include "orders_checks.hpp"
#include "person_steps.hpp"
#include "storage/vode_save.hpp"
#include "sync/group/group_store.hpp"
#include "trio_explorer.hpp"

using namespace ovik;
using namespace ovik::test::orders;

namespace person_steps_test {

namespace person = ovik::test::person;

const std::string kLow = test::kDevA, kMid = test::kDevB, kHigh = test::kDevC;

// One item on three devices at rest, with the ids given (A, B, C in that order), and the steps
// of a sequence on them.
struct Bench : TrioExplorer {
    std::unique_ptr<test::RoundTrio> g;

    Bench(const std::string& kind, const std::array<std::string, 3>& ids)
        : TrioExplorer(kind), g(std::make_unique<test::RoundTrio>(ids)) {
        start_on(*g);
    }
    // Rounds in the order named ("BAC": B's, then A's, then C's).
    void rounds(const std::string& order) {
        for (char c : order) g->round(static_cast<std::size_t>(c - 'A'));
    }
    bool settle() { return test::rounds_settle(*g, 12); }
    // An edit of the item that keeps its messages: a card's name, a chat's title.
    void edit(std::size_t i, const std::string& text) { edit(*g, i, text); }
    void edit(test::RoundTrio& t, std::size_t i, const std::string& text) {
        if (kind == "card") {
            save(t, i, text);
            return;
        }
        auto& d = t.dev[i]->d;
        Json messages = Json::array();
        if (auto b = d.body(kind, item)) messages = (*b)["messages"];
        const Json chat{{"id", item}, {"card_id", "c1"}, {"title", text}, {"messages", messages}};
        storage::vode_save(d.root, d.vault, d.db, chat.dump());
        recorded(t, i);
    }
    std::optional<std::string> shows(std::size_t i) { return key_of(kind, body(*g, i)); }
    std::optional<std::string> key_of_on(test::RoundTrio& t, std::size_t i) { return key_of(kind, body(t, i)); }
    std::string sights() { return "\n" + sights_of(views_of(*g), kind, item); }
    bool one_library() {
        const auto views = views_of(*g);
        for (std::size_t i = 1; i < views.size(); ++i)
            if (library_of(views[i]) != library_of(views[0])) return false;
        return true;
    }
    person::Hands hands_of(std::size_t i) { return hands(*g, i); }
    std::vector<person::Listed> listed(std::size_t i) {
        auto h = hands_of(i);
        return person::listed(h, kind, item);
    }
    std::set<std::string> open_ids(std::size_t i) {
        std::set<std::string> out;
        for (const auto& c : listed(i)) out.insert(c.id);
        return out;
    }
    std::string sync_now(std::size_t i) { return g->dev[i]->sync_now(g->open[i]).result; }
};

// The sound end of every case: the libraries agree, at rest, and each device's Sync now says so.
void one_library_at_rest(Bench& b) {
    ASSERT_TRUE(b.settle()) << "the devices do not come to rest" << b.sights();
    EXPECT_TRUE(b.one_library()) << "the libraries differ" << b.sights();
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(b.sync_now(i), "up_to_date") << kNames[i];
}

// A and B are linked live while C syncs by the folder alone: what the pair keeps or merges
// over the link reaches C, and every device answers Sync now with up_to_date.
TEST(PersonSteps, ALivePairBesideAFolderDeviceEndsInOneLibrary) {
    struct Case {
        const char* what;
        const char* kind;
        bool b_deletes;  // else B appends too
    };
    for (const Case& c : {Case{"A saves the card while B deletes it", "card", true},
                          Case{"A appends to the chat while B deletes it", "vode", true},
                          Case{"A and B append to the chat at once", "vode", false}}) {
        SCOPED_TRACE(c.what);
        Bench start(c.kind, {kLow, kMid, kHigh});
        test::MixedWorld w(*start.g);
        ASSERT_EQ(w.problem, "");
        start.save(w.g, 0, "saved on A");
        if (c.b_deletes) {
            ASSERT_TRUE(start.remove(w.g, 1));
        } else {
            start.save(w.g, 1, "saved on B");
        }
        ASSERT_TRUE(w.settle(12)) << "the devices do not come to rest" << w.link_state();
        const auto views = start.views_of(w.g);
        const std::string sights = "\n" + sights_of(views, start.kind, start.item);
        for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(library_of(views[i]), library_of(views[0])) << kNames[i] << sights;
        // C shows A's edit; with two appends, the main chat has A's message and a branch B's.
        std::set<std::string> on_c;
        for (const auto& [id, e] : rows_of(views[2], start.kind, start.item))
            if (auto body = views[2].body(start.kind, id)) {
                const auto m = messages_of(*body);
                on_c.insert(m.begin(), m.end());
                if (start.kind == "card") on_c.insert(card_name_of(*body));
            }
        EXPECT_TRUE(on_c.contains("saved on A")) << sights;
        if (!c.b_deletes) {
            EXPECT_TRUE(on_c.contains("saved on B")) << sights;
        }
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(w.g.dev[i]->sync_now(w.g.open[i]).result, "up_to_date") << kNames[i];
    }
}

// A and B edit apart, A's version is kept and both list the conflict; one of them settles, and
// B puts its own version back from its sync trash: that is a new version, which every device
// takes (card and chat alike).
TEST(PersonSteps, AVersionPutBackIsANewVersion) {
    struct Case {
        const char* what;
        std::size_t settler;
        const char* choice;
    };
    for (const char* kind : {"card", "vode"})
        for (const Case& c : {Case{"A settles mine", 0, "mine"}, Case{"B settles theirs", 1, "theirs"}}) {
            SCOPED_TRACE(std::string(kind) + ": " + c.what);
            Bench b(kind, {kLow, kMid, kHigh});
            b.edit(0, "edited on A");
            b.edit(1, "edited on B");
            const auto bs = b.shows(1);
            b.rounds("BABC");
            ASSERT_EQ(b.listed(c.settler).size(), 1u) << b.sights();
            {
                auto h = b.hands_of(c.settler);
                person::settle(h, b.listed(c.settler).front(), c.choice);
            }
            ASSERT_TRUE(b.settle()) << b.sights();
            ASSERT_EQ(b.shows(1), b.shows(0)) << b.sights();
            // B's own version waits in B's trash; B puts it back.
            const auto rows = person::trashed(b.g->dev[1]->d.db, kind, b.item);
            ASSERT_FALSE(rows.empty()) << b.sights();
            ASSERT_EQ(key_of(kind, rows.front().body), bs) << b.sights();
            {
                auto h = b.hands_of(1);
                person::put_back(h, rows.front());
            }
            ASSERT_EQ(b.shows(1), bs);
            one_library_at_rest(b);
            for (std::size_t i = 0; i < 3; ++i)
                EXPECT_EQ(b.shows(i), bs) << kNames[i] << " does not hold B's put back" << b.sights();
        }
}

// A and B edit apart; C takes A's version before A meets B's, and deletes the card; B meets A's
// version, then the deletion; on B the person settles each conflict listed over the card with
// one choice. In every order of the ids, right after "mine" B shows the version the page listed
// as `ours` (its own edit), after "theirs" the one listed as `theirs`, and at rest every device
// shows what B chose.
TEST(PersonSteps, AChoiceKeepsWhatItNamesInEveryOrderOfTheIds) {
    struct Ids {
        const char* what;
        std::array<std::string, 3> ids;  // A, B, C
    };
    const Ids orders[] = {{"A < B < C", {kLow, kMid, kHigh}}, {"A < C < B", {kLow, kHigh, kMid}},
                          {"C < A < B", {kMid, kHigh, kLow}}};
    for (const auto& o : orders)
        for (const char* choice : {"mine", "theirs"}) {
            SCOPED_TRACE(std::string(o.what) + ", B chooses " + choice);
            Bench b("card", o.ids);
            b.edit(0, "edited on A");
            b.edit(1, "edited on B");
            const auto bs = b.shows(1);
            b.rounds("ACBA");  // C takes A's version alone; B meets it, and A meets B's
            ASSERT_TRUE(b.remove(*b.g, 2));
            b.rounds("CB");  // B meets C's deletion of A's version
            const auto open = b.listed(1);
            ASSERT_FALSE(open.empty()) << "B lists no conflict" << b.sights();
            std::optional<std::string> kept;
            for (const auto& c : open) {
                auto h = b.hands_of(1);
                const Json& named = std::string(choice) == "mine" ? c.ours : c.theirs;
                person::settle(h, c, choice);
                kept = key_of("card", named);
                EXPECT_EQ(b.shows(1), kept) << "right after \"" << choice << "\" on " << c.reason << " conflict" << b.sights();
            }
            if (std::string(choice) == "mine") {
                EXPECT_EQ(b.shows(1), bs) << "mine does not keep B's edit" << b.sights();
            }
            one_library_at_rest(b);
            for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(b.shows(i), kept) << kNames[i] << b.sights();
        }
}

// A and C are linked live, B syncs by the folder alone (ids A < B < C). A and B edit apart: C
// takes A's version over the link as A first saved it; A meets B's version and keeps its own,
// and so does B; then B settles the conflict ("theirs" or "mine"), or leaves the group, and C
// edits the version it has before that reached it. Whether C's edit reaches A first or B's
// settlement does, the devices end with one library and the same item; once B has left, its
// stored version never comes back into a library.
TEST(PersonSteps, ASettlementAndALaterEditEndTheSameWhicheverArrivesFirst) {
    constexpr std::size_t a = 0, b = 1, c = 2;
    for (const char* kind : {"card", "vode"})
        for (const char* step : {"theirs", "mine", "leaves"}) {
            std::optional<std::optional<std::string>> first_end;
            for (const bool edit_first : {true, false}) {
                SCOPED_TRACE(std::string(kind) + ": B " + step +
                             (edit_first ? ", C's edit reaches A first" : ", B's step reaches A first"));
                Bench start(kind, {kLow, kMid, kHigh});
                test::MixedWorld w(*start.g, {a, c});
                ASSERT_EQ(w.problem, "");
                const auto sights = [&] { return "\n" + sights_of(start.views_of(w.g), kind, start.item) + w.link_state(); };
                start.edit(w.g, a, "edited on A");
                ASSERT_TRUE(w.carry());
                start.edit(w.g, b, "edited on B");
                for (std::size_t i : {b, a, b}) w.g.round(i);  // A keeps its version, and B lists the conflict
                auto hb = start.hands(w.g, b);
                const auto open = person::listed(hb, kind, start.item);
                ASSERT_EQ(open.size(), 1u) << sights();
                if (std::string(step) == "leaves") {
                    std::vector<sync::Member> left;
                    for (const auto& m : sync::roster_load(w.g.dev[a]->d.vault, w.g.dev[a]->d.db))
                        if (m.device != w.g.dev[b]->d.me.id) left.push_back(m);
                    for (std::size_t i : {a, c}) sync::roster_replace(w.g.dev[i]->d.vault, w.g.dev[i]->d.db, left);
                } else {
                    person::settle(hb, open.front(), step);
                }
                start.edit(w.g, c, "edited on C");
                const auto cs = start.key_of_on(w.g, c);
                if (!edit_first) {
                    if (std::string(step) != "leaves") w.g.round(b);
                    w.g.round(a);
                }
                ASSERT_TRUE(w.carry()) << sights();
                if (std::string(step) == "leaves") {
                    for (int pass = 0; pass < 4; ++pass) {
                        ASSERT_TRUE(w.carry()) << sights();
                        for (std::size_t i : {a, c}) w.g.round(i);
                    }
                    for (std::size_t i : {a, c})
                        EXPECT_EQ(start.key_of_on(w.g, i), cs) << kNames[i] << ": B's stored version came back" << sights();
                    continue;
                }
                ASSERT_TRUE(w.settle(12)) << "the devices do not come to rest" << sights();
                const auto views = start.views_of(w.g);
                for (std::size_t i = 1; i < 3; ++i)
                    EXPECT_EQ(library_of(views[i]), library_of(views[0])) << kNames[i] << sights();
                const auto end = start.key_of_on(w.g, a);
                if (first_end) {
                    EXPECT_EQ(end, *first_end) << "the other order ended with " << short_key(*first_end) << sights();
                } else {
                    first_end = end;
                }
            }
        }
}

// A and B edit apart and A keeps its version; then, while B is away, A edits it forty times with
// a round after each, and last edits it once more or deletes it. A's first edit was made after
// both versions it showed, so it settles the conflict (B's version waits in A's sync trash); when
// B comes back, nothing raises it again and every device ends with A's last step.
TEST(PersonSteps, AnEditAfterAConflictSettlesItOverALongLife) {
    for (const char* kind : {"card", "vode"})
        for (const bool deletes : {false, true}) {
            SCOPED_TRACE(std::string(kind) + (deletes ? ", A deletes at last" : ", A edits at last"));
            Bench b(kind, {kLow, kMid, kHigh});
            b.edit(0, "edited on A");
            b.edit(1, "edited on B");
            const auto bs = b.shows(1);
            b.rounds("BA");  // A meets B's version and keeps its own
            ASSERT_EQ(b.open_ids(0).size(), 1u) << b.sights();
            for (int i = 1; i <= 40; ++i) {
                b.edit(0, "edited on A, " + std::to_string(i));
                b.rounds("AC");
            }
            EXPECT_TRUE(b.open_ids(0).empty()) << "an edit after both versions left the conflict open" << b.sights();
            if (kind == std::string("card")) {
                const auto trash = person::trashed(b.g->dev[0]->d.db, kind, b.item);
                EXPECT_TRUE(std::any_of(trash.begin(), trash.end(), [&](const auto& t) { return key_of(kind, t.body) == bs; }))
                    << "B's version is not in A's sync trash" << b.sights();
            }
            if (deletes) {
                ASSERT_TRUE(b.remove(*b.g, 0));
            } else {
                b.edit(0, "edited on A at last");
            }
            b.rounds("AC");
            const auto last = b.shows(0);
            for (int pass = 0; pass < 4; ++pass) b.rounds("BAC");
            for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(b.open_ids(i).empty()) << kNames[i] << b.sights();
            one_library_at_rest(b);
            for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(b.shows(i), last) << kNames[i] << b.sights();
        }
}

// One device's own saves over a long life: A writes the card "base", then in turn one of twenty
// texts and "base" again, sixty saves, each followed by a round on A and then on B. Each of A's
// versions follows from its last, whatever content it repeats: no device lists a conflict, and
// at rest every device shows A's last save.
TEST(PersonSteps, ADevicesOwnSavesFollowEachOtherOverALongLife) {
    Bench b("card", {kLow, kMid, kHigh});
    std::string last;
    for (int i = 0; i < 60; ++i) {
        last = i % 2 == 0 ? "base" : "text " + std::to_string((i / 2) % 20);
        b.edit(0, last);
        b.rounds("AB");
        ASSERT_TRUE(b.open_ids(1).empty()) << "B lists a conflict after save " << i + 1 << b.sights();
    }
    one_library_at_rest(b);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(b.open_ids(i).empty()) << kNames[i] << b.sights();
        EXPECT_EQ(b.shows(i), b.shows(0)) << kNames[i] << b.sights();
    }
    const auto body = b.g->dev[2]->d.body("card", b.item);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(card_name_of(*body), last) << b.sights();
}

// A and B edit apart, A keeps its version and its person chooses "theirs"; then B (or C) edits
// the version that choice kept. The choice and the edit were both made from that version, and
// only the edit changed it since: every device shows the edit, with no conflict open.
TEST(PersonSteps, AnEditOfTheVersionAChoiceKeptIsTheAnswer) {
    for (const std::size_t editor : {std::size_t{1}, std::size_t{2}}) {
        SCOPED_TRACE(std::string(1, kNames[editor]) + " edits");
        Bench b("card", {kLow, kMid, kHigh});
        b.edit(0, "edited on A");
        b.edit(1, "edited on B");
        b.rounds("BAC");  // A meets B's version and keeps its own; C takes A's
        const auto open = b.listed(0);
        ASSERT_EQ(open.size(), 1u) << b.sights();
        {
            auto h = b.hands_of(0);
            person::settle(h, open.front(), "theirs");
        }
        b.rounds("AC");
        ASSERT_EQ(b.shows(editor), b.shows(0)) << b.sights();
        b.edit(editor, "edited again on " + std::string(1, kNames[editor]));
        const auto edited = b.shows(editor);
        one_library_at_rest(b);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(b.shows(i), edited) << kNames[i] << b.sights();
            EXPECT_TRUE(b.open_ids(i).empty()) << kNames[i] << b.sights();
        }
    }
}

// A, B and C edit apart (ids A < B < C). B meets A's version by the sync folder, C over a live
// link with A: each keeps A's version knowing it set its own aside, so the two hold one version
// under two histories alike in all but what each set aside. Linked live, B and C settle on one
// row, and do not push it back and forth.
TEST(PersonSteps, EqualContentUnderTwoHistoriesSettlesOverALiveLink) {
    constexpr std::size_t a = 0, b = 1, c = 2;
    for (const char* kind : {"card", "vode"}) {
        SCOPED_TRACE(kind);
        Bench start(kind, {kLow, kMid, kHigh});
        test::MixedWorld w(*start.g, {a, c});
        ASSERT_EQ(w.problem, "");
        const auto sights = [&] { return "\n" + sights_of(start.views_of(w.g), kind, start.item) + w.link_state(); };
        start.edit(w.g, a, "edited on A");
        start.edit(w.g, b, "edited on B");
        start.edit(w.g, c, "edited on C");
        w.g.round(a);  // A posts its version as it saved it
        w.g.round(b);  // B meets it and keeps it
        ASSERT_TRUE(w.carry()) << sights();  // C meets it over the link and keeps it
        const auto rb = sync::sync_items_read(w.g.dev[b]->d.db, kind, start.item);
        const auto rc = sync::sync_items_read(w.g.dev[c]->d.db, kind, start.item);
        ASSERT_TRUE(rb && rc && rb->entry.hash == rc->entry.hash) << sights();
        w.link({b, c});
        ASSERT_EQ(w.problem, "") << sights();
        if (!w.carry()) {
            ADD_FAILURE() << "the link keeps pushing" << sights();
            continue;
        }
        const auto again = w.carry();
        ASSERT_TRUE(again) << sights();
        EXPECT_EQ(*again, 0u) << "the link pushes again at rest" << sights();
        const auto lb = sync::sync_items_read(w.g.dev[b]->d.db, kind, start.item);
        const auto lc = sync::sync_items_read(w.g.dev[c]->d.db, kind, start.item);
        ASSERT_TRUE(lb && lc);
        EXPECT_EQ(lb->entry, lc->entry) << sights();
        EXPECT_TRUE(w.settle(12)) << sights();
    }
}

// Two devices edit apart: each device whose own version took part lists the conflict, under the
// same id, whichever device rounds first.
TEST(PersonSteps, EachDeviceWhoseVersionTookPartListsTheConflict) {
    for (const char* kind : {"card", "vode"})
        for (const char* order : {"ABAB", "BABA", "ACBCAB", "BCACBA"}) {
            SCOPED_TRACE(std::string(kind) + ", rounds " + order);
            Bench b(kind, {kLow, kMid, kHigh});
            b.edit(0, "edited on A");
            b.edit(1, "edited on B");
            b.rounds(order);
            ASSERT_TRUE(b.settle()) << b.sights();
            const auto on_a = b.open_ids(0), on_b = b.open_ids(1);
            EXPECT_EQ(on_a.size(), 1u) << "A lists " << on_a.size() << " conflicts" << b.sights();
            EXPECT_EQ(on_a, on_b) << b.sights();
        }
}

}  // namespace person_steps_test
