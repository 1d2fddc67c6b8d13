// The note writer on a real vault and a sync folder: change numbers, what the group lacks,
// generations posted, kept, reposted and retired, a device let in announcing itself, chat
// deltas, the note's size classes and when it is posted again, no record left behind by a run
// that ended halfway, and no body sent under an entry it does not match when a save lands
// between numbering and loading.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "notes_device_fixture.hpp"
#include "support/error_of.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/group/group_store.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/ledger/versions.hpp"
#include "sync/notes/history_start.hpp"
#include "sync/notes/note_store.hpp"
#include "sync/notes/note_writer.hpp"
#include "sync/notes/notes_off.hpp"
#include "sync/notes/part_groups.hpp"
#include "sync/records/sync_record.hpp"

using namespace ovik;

namespace {


struct Writer {
    test::SharedLibrary lib;
    test::NotesDevice a{test::kDevA, lib.library, lib.secret, lib.folder.path()};
    std::size_t budget = 0;

    void write(std::int64_t now = test::kNotesNow, bool worked = false) {
        sync::sync_note_write({a.vault, a.db, a.keys, a.files, a.me, "Laptop", "folder", a.box, now, worked, budget});
    }
    // The card that chats belong to, numbered 0 as the change rows start; then another device is
    // heard from, so later changes are announced.
    void start_with_card_c1() {
        a.save_card("c1", "Ann");
        a.scan();
        write();
        heard(test::kDevB, test::kNotesNow, 0);
    }
    // Another device's stored note giving this device `applied` (none: no entry).
    void heard(const std::string& device, std::int64_t at, std::optional<std::uint64_t> applied) {
        sync::Seen s;
        s.seq = 1;
        s.note.device = device;
        s.note.at = at;
        if (applied) s.note.applied[test::kDevA] = *applied;
        sync::sync_state_set(a.db, "note:" + device, sync::seen_text(s));
    }
    std::vector<std::pair<std::string, std::uint64_t>> notes() { return a.records_in(a.group_box()); }
    std::vector<std::uint64_t> part_seqs() {
        std::vector<std::uint64_t> out;
        for (auto& [kind, seq] : a.records_in(a.content_box())) out.push_back(seq);
        return out;
    }
    // The note this device posted last, and its payload size.
    std::pair<sync::Note, std::size_t> last_note() {
        const auto records = a.box.list(a.group_box());
        EXPECT_EQ(records.size(), 1u);
        const auto plain = sync::sync_record_open(a.keys, records.at(0), "note", test::kDevA, 0);
        return {sync::note_read(core::json_text(plain)), plain.size()};
    }
    std::vector<sync::NoteGeneration> generations() {
        std::vector<sync::Part> parts;
        for (const auto& r : a.box.list(a.content_box()))
            parts.push_back(sync::part_read(core::json_text(sync::sync_record_open(a.keys, r, "changes", test::kDevA, 0))));
        return sync::complete_generations(parts);
    }
    std::vector<sync::Gen> gens() { return sync::gens_read(*sync::sync_state_fetch(a.db, "gens:folder")); }
    std::uint64_t seq_of(const std::string& kind, const std::string& id) {
        const auto v = *sync::sync_state_fetch(a.db, "chg\t" + kind + "\t" + id);
        return std::stoull(v.substr(0, v.find(' ')));
    }
};

std::vector<std::string> pending_ids(const sync::Note& n) {
    std::vector<std::string> out;
    for (const auto& p : n.pending) out.push_back(p.id);
    return out;
}

}  // namespace

TEST(NoteWriter, FirstRunNumbersEverythingZeroAndAnnouncesNothing) {
    Writer w;
    w.a.save_card("c1", "Ann");
    w.a.save_card("c2", "Bea");
    w.a.scan();
    w.write();
    EXPECT_EQ(w.a.count("SELECT COUNT(*) FROM sync_state WHERE key LIKE 'chg' || char(9) || '%' AND value LIKE '0 %'"), 2);
    EXPECT_EQ(sync::sync_state_fetch(w.a.db, "chg_base"), "1");
    EXPECT_EQ(sync::sync_state_fetch(w.a.db, "gens:folder"), "[]");
    const auto [note, size] = w.last_note();
    EXPECT_EQ(size, 4096u);
    EXPECT_TRUE(note.pending.empty());
    EXPECT_EQ(note.more, 0u);
    EXPECT_EQ(note.name, "Laptop");
    EXPECT_EQ(note.at, test::kNotesNow);
    EXPECT_TRUE(w.part_seqs().empty());
}

TEST(NoteWriter, AnnouncesUntilAppliedAndRepostsOnlyWhenDue) {
    Writer w;
    w.write();  // starts the change rows
    w.heard(test::kDevB, test::kNotesNow, 0);
    w.a.save_card("c1", "Ann");
    w.a.scan();
    w.write();
    const std::uint64_t seq = w.seq_of("card", "c1");
    EXPECT_GT(seq, 0u);
    EXPECT_EQ(pending_ids(w.last_note().first), (std::vector<std::string>{"c1"}));
    ASSERT_EQ(w.generations().size(), 1u);
    EXPECT_EQ(w.generations()[0].items.at(0).entry.id, "c1");
    const auto first_note = w.notes();

    // Unchanged: neither a note nor a generation is posted again.
    const auto parts = w.part_seqs();
    w.write(test::kNotesNow + 1000);
    EXPECT_EQ(w.notes(), first_note);
    EXPECT_EQ(w.part_seqs(), parts);
    // The read step's word posts at once; a day later a note with pending changes goes again.
    w.write(test::kNotesNow + 2000, true);
    const auto worked_note = w.notes();
    ASSERT_EQ(worked_note.size(), 1u);
    EXPECT_GT(worked_note[0].second, first_note[0].second);
    w.write(test::kNotesNow + 2000 + 86'400'000);
    EXPECT_EQ(w.notes(), worked_note);
    w.write(test::kNotesNow + 2001 + 86'400'000);
    EXPECT_GT(w.notes().at(0).second, worked_note[0].second);

    // Once the other device applied it, the generation goes and the note lists nothing.
    w.heard(test::kDevB, test::kNotesNow + 3000, seq);
    w.write(test::kNotesNow + 4000);
    EXPECT_TRUE(w.part_seqs().empty());
    EXPECT_TRUE(w.last_note().first.pending.empty());
    EXPECT_EQ(sync::sync_state_fetch(w.a.db, "gens:folder"), "[]");
}

TEST(NoteWriter, TheGroupMarkIsTheLowestOfTheRecentDevices) {
    Writer w;
    w.write();
    for (const char* id : {"c1", "c2", "c3"}) {
        w.a.save_card(id, id);
        w.a.scan();
        w.write();  // one seq each, in save order
    }
    const std::uint64_t s1 = w.seq_of("card", "c1"), s2 = w.seq_of("card", "c2");
    struct Case {
        const char* name;
        std::optional<std::uint64_t> b, c;
        std::int64_t c_at;
        std::vector<std::string> pending;  // highest seq first
    } cases[] = {
        {"both applied something", s2, s1, test::kNotesNow, {"c3", "c2"}},
        {"one without an entry", s2, std::nullopt, test::kNotesNow, {"c3", "c2", "c1"}},
        {"a device silent for 30 days does not count", s2, std::nullopt, test::kNotesNow - 2'592'000'000, {"c3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w.heard(test::kDevB, test::kNotesNow, c.b);
        w.heard(test::kDevC, c.c_at, c.c);
        w.write(test::kNotesNow, true);
        EXPECT_EQ(pending_ids(w.last_note().first), c.pending);
    }
    // Nobody heard from in 30 days: nothing is announced and every generation goes.
    w.heard(test::kDevB, test::kNotesNow - 2'592'000'000, 0);
    w.write(test::kNotesNow, true);
    EXPECT_TRUE(w.last_note().first.pending.empty());
    EXPECT_TRUE(w.part_seqs().empty());
}

// A device let in through the lobby names itself in its first note even when the only other
// device it heard from has been quiet for a month: no member lists it before that record.
TEST(NoteWriter, ADeviceLetInAnnouncesItselfWhateverTheAgeOfTheOthersNotes) {
    Writer w;
    sync::roster_replace(w.a.vault, w.a.db,
                         {sync::Member{test::kDevA, std::string(64, 'a'), std::nullopt, "Laptop", 1000, false, std::nullopt},
                          sync::Member{test::kDevB, std::string(64, 'b'), std::nullopt, "Desk", 1000, false, std::nullopt}});
    sync::library_history_start(w.a.lock, w.a.db, w.a.vault, test::kDevA, sync::OwnRecord::Announced);
    w.heard(test::kDevB, test::kNotesNow - 2'592'000'000, 0);
    w.write();
    EXPECT_EQ(pending_ids(w.last_note().first), std::vector<std::string>{test::kDevA});
    ASSERT_EQ(w.generations().size(), 1u);
    EXPECT_EQ(w.generations()[0].items.at(0).entry.kind, "device");
    EXPECT_EQ(w.generations()[0].items.at(0).entry.id, test::kDevA);
}

TEST(NoteWriter, KeptGenerationsAreReusedAndRepostedInFullAfterTwoDays) {
    Writer w;
    w.write();
    w.heard(test::kDevB, test::kNotesNow, 0);
    w.a.save_card("c1", "Ann");
    w.a.scan();
    w.write();
    const auto first = w.gens();
    ASSERT_EQ(first.size(), 1u);

    // A new change within two days: a second generation above the first.
    w.a.save_card("c2", "Bea");
    w.a.scan();
    w.write(test::kNotesNow + 1000);
    auto gens = w.gens();
    ASSERT_EQ(gens.size(), 2u);
    EXPECT_EQ(gens[0], first[0]);
    EXPECT_EQ(gens[1].from, first[0].upto);
    EXPECT_EQ(gens[1].items, (std::vector<sync::GenItem>{{"card", "c2", w.seq_of("card", "c2")}}));

    // A kept generation older than two days: one new generation carries every pending change and
    // the old ones are taken down.
    w.a.save_card("c3", "Cid");
    w.a.scan();
    w.write(test::kNotesNow + 172'800'001);
    gens = w.gens();
    ASSERT_EQ(gens.size(), 1u);
    EXPECT_EQ(gens[0].items.size(), 3u);
    EXPECT_EQ(gens[0].from, 0u);
    EXPECT_EQ(w.part_seqs(), gens[0].seqs);
}

TEST(NoteWriter, ChatsTravelAsDeltasAgainstWhatWasSent) {
    Writer w;
    w.start_with_card_c1();
    std::vector<std::string> messages;
    for (int i = 0; i < 50; ++i) messages.push_back("message number " + std::to_string(i) + std::string(40, '.'));
    w.a.save_chat("v1", messages);
    w.a.scan();
    w.write();
    const auto sent = sync::sent_read(*sync::sync_state_fetch(w.a.db, "sent:folder\tvode\tv1"));
    EXPECT_EQ(sent.msgs.size(), 50u);
    EXPECT_EQ(sent.gen, w.gens().at(0).gen);

    messages[48] = "changed 48";
    messages[49] = "changed 49";
    messages.push_back("added 50");
    w.a.save_chat("v1", messages);
    w.a.scan();
    w.write(test::kNotesNow + 1000);
    const auto gens = w.generations();
    ASSERT_EQ(gens.size(), 2u);
    const auto& item = gens[1].items.at(0);
    EXPECT_EQ(item.enc, "delta");
    ASSERT_TRUE(item.delta);
    EXPECT_EQ(item.delta->base, sent.hash);
    EXPECT_EQ(item.delta->start, 48u);
    EXPECT_EQ(item.delta->delete_count, 2u);
    EXPECT_EQ(item.delta->items.size(), 3u);
    EXPECT_EQ(item.delta->len, 51u);
    EXPECT_FALSE(item.body);
    EXPECT_FALSE(item.delta->head.contains("messages"));
}

TEST(NoteWriter, AGenerationTakesNoMoreThanTheBudgetInSeqOrder) {
    Writer w;
    w.write();
    w.heard(test::kDevB, test::kNotesNow, 0);
    for (const char* id : {"c1", "c2", "c3"}) {
        w.a.save_card(id, std::string(3000, id[1]));
        w.a.scan();
        w.write(test::kNotesNow, true);
        sync::sync_state_delete(w.a.db, "gens:folder");  // as if nothing was posted yet
        for (auto seq : w.part_seqs()) sync::sync_records_take_down(w.a.poster(), w.a.content_box(), {seq});
    }
    w.budget = 7000;  // two of the cards
    w.write(test::kNotesNow, true);
    auto gens = w.gens();
    ASSERT_EQ(gens.size(), 1u);
    EXPECT_EQ(gens[0].items, (std::vector<sync::GenItem>{{"card", "c1", w.seq_of("card", "c1")}, {"card", "c2", w.seq_of("card", "c2")}}));
    EXPECT_EQ(gens[0].upto, w.seq_of("card", "c2"));
    // The rest follows in the next run, above the first generation.
    w.write(test::kNotesNow + 1000, true);
    gens = w.gens();
    ASSERT_EQ(gens.size(), 2u);
    EXPECT_EQ(gens[1].items, (std::vector<sync::GenItem>{{"card", "c3", w.seq_of("card", "c3")}}));
    EXPECT_EQ(gens[1].upto, w.seq_of("card", "c3"));
    // The note lists all three throughout.
    EXPECT_EQ(pending_ids(w.last_note().first), (std::vector<std::string>{"c3", "c2", "c1"}));
}

TEST(NoteWriter, ARunEndedBeforeItsBookkeepingLeavesNoRecordBehind) {
    struct Case {
        const char* name;
        const char* key;  // the write that fails once the records are posted
        bool content;     // the records are parts, else the note
    } cases[] = {
        {"parts posted, generations not recorded", "gens:folder", true},
        {"note posted, not recorded", "mynote:folder", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w;
        w.write();
        w.heard(test::kDevB, test::kNotesNow, 0);
        w.a.save_card("c1", "Ann");
        w.a.scan();
        w.a.exec(std::string("CREATE TRIGGER crash BEFORE INSERT ON sync_state WHEN NEW.key = '") + c.key +
                 "' BEGIN SELECT RAISE(ABORT, 'injected'); END");
        EXPECT_EQ(test::failure_of([&] { w.write(test::kNotesNow + 1000); }), "injected");
        const auto box = c.content ? w.a.content_box() : w.a.group_box();
        EXPECT_FALSE(w.a.records_in(box).empty());
        w.a.exec("DROP TRIGGER crash");

        w.write(test::kNotesNow + 2000);
        if (c.content) {
            ASSERT_EQ(w.gens().size(), 1u);
            EXPECT_EQ(w.part_seqs(), w.gens()[0].seqs);
        } else {
            const auto mine = sync::gen_read(*sync::sync_state_fetch(w.a.db, "mynote:folder"));
            EXPECT_EQ(w.notes(), (std::vector<std::pair<std::string, std::uint64_t>>{{"note", mine.gen}}));
        }
        EXPECT_EQ(sync::sync_state_fetch(w.a.db, sync::posting_key("folder")), std::nullopt);
    }
}

// The list alone decides the size class and how many entries go, with the marks (each change's
// hash and number) beside it or not: the marks take the room the class leaves, for the leading
// entries, as many as fit.
TEST(NoteWriter, NotesArePaddedToTheirSizeClass) {
    auto entries = [](std::size_t n, std::size_t id_len) {
        std::vector<sync::NotePending> out;
        for (std::size_t i = 0; i < n; ++i) {
            std::string id = std::to_string(i);
            out.push_back({"card", std::string(id_len - id.size(), '0') + id, 1});
        }
        return out;
    };
    struct Case {
        const char* name;
        std::size_t count, id_len;
        std::size_t size, listed;
        bool all_marked;
    } cases[] = {
        {"empty", 0, 1, 4096, 0, true},
        {"fits the small class", 20, 50, 4096, 20, true},
        {"middle class", 100, 100, 16384, 100, false},
        {"two hundred changes of new ids", 200, 32, 16384, 200, false},
        {"overflow lists the leading entries", 400, 100, 32768, 0, false},
    };
    for (const bool marked : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (marked ? ", marked" : ""));
            sync::Note n;
            n.device = test::kDevA;
            n.pending = entries(c.count, c.id_len);
            std::vector<sync::NoteMark> marks;
            for (std::size_t i = 0; i < c.count; ++i) marks.push_back({std::string(64, 'a'), 1000 + i});
            if (marked) n.marks = marks;
            const std::string payload = sync::note_payload(n);
            EXPECT_EQ(payload.size(), c.size);
            const auto read = sync::note_read(payload);
            if (c.listed) {
                EXPECT_EQ(read.pending.size(), c.listed);
            }
            EXPECT_EQ(read.pending.size() + read.more, c.count);
            EXPECT_EQ(std::vector<sync::NotePending>(n.pending.begin(), n.pending.begin() + read.pending.size()), read.pending);
            if (!marked || read.pending.empty()) {
                EXPECT_EQ(read.marks, std::nullopt);
            } else {
                // The leading entries' marks, and one more would not fit.
                sync::Note more = read;
                if (more.marks) {
                    const std::size_t k = more.marks->size();
                    EXPECT_EQ(*more.marks, std::vector<sync::NoteMark>(marks.begin(), marks.begin() + k));
                    EXPECT_EQ(k == c.count, c.all_marked);
                    if (k < read.pending.size()) more.marks->push_back(marks[k]);
                } else {
                    more.marks.emplace();
                }
                if (!c.all_marked) {
                    EXPECT_GT(sync::note_text(more).size(), c.size);
                }
            }
            if (c.size == 32768) {
                EXPECT_GT(read.more, 0u);
                // One more entry would not fit.
                sync::Note more = read;
                more.marks.reset();
                more.pending.push_back(n.pending[read.pending.size()]);
                EXPECT_GT(sync::note_text(more).size(), 32768u);
            }
        }
    sync::Note huge;
    for (int i = 0; i < 1000; ++i) huge.applied[std::string(32, 'a') + std::to_string(i)] = 1;
    EXPECT_EQ(test::failure_of([&] { sync::note_payload(huge); }), "This device's sync note is too large.");
}

TEST(NoteWriter, TurningSyncOffTakesDownTheNoteAndEveryGeneration) {
    Writer w;
    w.start_with_card_c1();
    w.a.save_chat("v1", {"hello"});
    w.a.scan();
    w.write();
    w.a.save_card("c2", "Bea");
    w.a.scan();
    w.write(test::kNotesNow + 1000);
    ASSERT_EQ(w.gens().size(), 2u);
    ASSERT_EQ(w.notes().size(), 1u);

    sync::sync_off_take_down(w.a.poster(), w.a.db, "folder");
    EXPECT_TRUE(w.notes().empty());
    EXPECT_TRUE(w.part_seqs().empty());
    for (const char* key : {"mynote:folder", "gens:folder", "mynote_hash:folder"})
        EXPECT_EQ(sync::sync_state_fetch(w.a.db, key), std::nullopt) << key;
    EXPECT_TRUE(sync::sync_state_fetch(w.a.db, "sent:folder\tvode\tv1"));
    EXPECT_TRUE(sync::sync_state_fetch(w.a.db, "chg\tcard\tc2"));
}

namespace {

// The sync folder, with one thing done to the library once the writer has numbered its
// changes and before it loads their bodies (it asks for the content box in between).
struct MidwayFolder : sync::SyncTransport {
    sync::SyncTransport& inner;
    std::function<void()> midway;
    explicit MidwayFolder(sync::SyncTransport& box) : inner(box) {}

    std::string address_box(const vault::Vault& vault, const sync::BoxSpec& box) override {
        if (box.purpose == sync::BoxPurpose::Content && midway) std::exchange(midway, nullptr)();
        return inner.address_box(vault, box);
    }
    std::optional<core::Key> del_key(const vault::Vault& vault, const sync::SyncGroupKeys& keys) override {
        return inner.del_key(vault, keys);
    }
    void post(const std::string& box, const sync::SyncRecord& record, const std::optional<core::Sha256Digest>& del_hash) override {
        inner.post(box, record, del_hash);
    }
    std::vector<sync::SyncRecord> list(const std::string& box) override { return inner.list(box); }
    std::vector<sync::SyncRecord> read_new(const std::string& box) override { return inner.read_new(box); }
    std::optional<std::size_t> record_limit() const override { return inner.record_limit(); }
    void publish_endpoint(std::string_view endpoint) override { inner.publish_endpoint(endpoint); }
    void take_down(const std::string& box, std::string_view device, std::uint64_t seq,
                   const std::optional<core::Key>& del_secret) override {
        inner.take_down(box, device, seq, del_secret);
    }
};

}  // namespace

TEST(NoteWriter, ASaveBetweenNumberingAndLoadingNeverTravelsUnderAnOlderEntry) {
    for (const bool recorded : {true, false}) {
        SCOPED_TRACE(recorded ? "the save is recorded meanwhile" : "the save is not recorded yet");
        Writer w;
        test::NotesDevice b{test::kDevB, w.lib.library, w.lib.secret, w.lib.folder.path()};
        w.start_with_card_c1();
        w.a.save_card("c1", "Bea");
        w.a.scan();
        MidwayFolder folder(w.a.box);
        folder.midway = [&] {
            w.a.save_card("c1", "Cid");
            if (recorded) w.a.scan();
        };
        sync::sync_note_write({w.a.vault, w.a.db, w.a.keys, w.a.files, w.a.me, "Laptop", "folder", folder, test::kNotesNow, false, 0});
        const auto row = *sync::sync_items_read(w.a.db, "card", "c1");
        if (recorded) {
            // Numbered anew as the version the body is, and listed so.
            EXPECT_EQ(*sync::sync_state_fetch(w.a.db, "chg\tcard\tc1"),
                      std::to_string(w.seq_of("card", "c1")) + " " + sync::row_key(row.entry, {}));
            ASSERT_EQ(w.last_note().first.pending.size(), 1u);
            EXPECT_EQ(w.last_note().first.pending[0].ver, row.entry.ver);
        } else {
            w.a.scan();  // as the save's own recording does
            w.write(test::kNotesNow + 1000);
        }

        // Whatever the other device reads of these generations, it is whole, and the newest.
        std::vector<sync::Incoming> batch;
        for (const auto& g : w.generations())
            for (const auto& item : g.items) {
                ASSERT_TRUE(item.body);
                EXPECT_EQ(sync::sync_item_body_key("card", *item.body), item.entry.hash);
                batch.push_back({item.times, item.entry, *item.body});
            }
        const auto out = sync::apply_entries(b.ctx, true, batch);
        EXPECT_EQ(out.skipped, std::vector<std::string>{});
        ASSERT_TRUE(b.body("card", "c1"));
        EXPECT_EQ((*b.body("card", "c1"))["data"]["name"], "Cid");
    }
}
