// Reading other devices' notes and applying their parts, between real vaults sharing a sync
// folder: which notes are stored, when a device is fetched and marked handled, how the applied
// mark moves over complete generations, which listed items count as held here, and what the
// page is told another device has.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "notes_device_fixture.hpp"
#include "support/error_of.hpp"
#include "sync/group/group_store.hpp"
#include "sync/ledger/entry.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/ledger_table.hpp"
#include "sync/ledger/standing_store.hpp"
#include "sync/ledger/versions.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/notes/note_reader.hpp"
#include "sync/notes/note_store.hpp"
#include "sync/notes/note_writer.hpp"
#include "sync/notes/notes_status.hpp"
#include "sync/records/sync_record.hpp"
#include "sync/round/still_coming.hpp"
#include "sync/round/sync_now.hpp"

using namespace ovik;

namespace {


// The folder as a transport that can fail and that tells when its read position would move.
struct WatchedBox final : sync::SyncTransport {
    sync::FolderMailbox& inner;
    bool fail_read = false;
    std::vector<std::string> commits;
    std::vector<std::string> listed;  // the boxes listed whole, in order
    explicit WatchedBox(sync::FolderMailbox& box) : inner(box) {}
    std::string address_box(const vault::Vault& v, const sync::BoxSpec& b) override { return inner.address_box(v, b); }
    std::optional<core::Key> del_key(const vault::Vault& v, const sync::SyncGroupKeys& k) override { return inner.del_key(v, k); }
    void post(const std::string& box, const sync::SyncRecord& r, const std::optional<core::Sha256Digest>& h) override {
        inner.post(box, r, h);
    }
    std::vector<sync::SyncRecord> list(const std::string& box) override {
        if (fail_read) throw Error("relay_unavailable");
        listed.push_back(box);
        return inner.list(box);
    }
    std::vector<sync::SyncRecord> read_new(const std::string& box) override {
        if (fail_read) throw Error("relay_unavailable");
        return inner.read_new(box);
    }
    void read_commit(const std::string& box) override { commits.push_back(box); }
    std::optional<std::size_t> record_limit() const override { return std::nullopt; }
    void publish_endpoint(std::string_view) override {}
    void take_down(const std::string& box, std::string_view d, std::uint64_t s, const std::optional<core::Key>& k) override {
        inner.take_down(box, d, s, k);
    }
};

// The folder as a device posts to it that writes the original note record: its notes go out
// without the marks this system adds, padded as they came.
struct PlainNotesBox final : sync::SyncTransport {
    sync::FolderMailbox& inner;
    const sync::SyncGroupKeys& keys;
    PlainNotesBox(sync::FolderMailbox& box, const sync::SyncGroupKeys& k) : inner(box), keys(k) {}
    std::string address_box(const vault::Vault& v, const sync::BoxSpec& b) override { return inner.address_box(v, b); }
    std::optional<core::Key> del_key(const vault::Vault& v, const sync::SyncGroupKeys& k) override { return inner.del_key(v, k); }
    void post(const std::string& box, const sync::SyncRecord& r, const std::optional<core::Sha256Digest>& h) override {
        if (r.kind != "note") return inner.post(box, r, h);
        const auto payload = sync::sync_record_open(keys, r, "note", r.device, 0);
        sync::Note note = sync::note_read(core::json_text(payload));
        note.marks.reset();
        std::string text = sync::note_text(note);
        text.append(payload.size() - text.size(), ' ');
        inner.post(box, sync::sync_record_seal(keys, r.device, r.seq, r.prev, "note", core::as_bytes(text)), h);
    }
    std::vector<sync::SyncRecord> list(const std::string& box) override { return inner.list(box); }
    std::vector<sync::SyncRecord> read_new(const std::string& box) override { return inner.read_new(box); }
    std::optional<std::size_t> record_limit() const override { return std::nullopt; }
    void publish_endpoint(std::string_view) override {}
    void take_down(const std::string& box, std::string_view d, std::uint64_t s, const std::optional<core::Key>& k) override {
        inner.take_down(box, d, s, k);
    }
};

struct NotesPair {
    test::SharedLibrary lib;
    test::NotesDevice a{test::kDevA, lib.library, lib.secret, lib.folder.path()};
    test::NotesDevice b{test::kDevB, lib.library, lib.secret, lib.folder.path()};
    std::set<std::string> leased;  // "kind:id" open on b's desktop

    void a_writes(std::int64_t now = test::kNotesNow) {
        sync::sync_note_write({a.vault, a.db, a.keys, a.files, a.me, "Laptop", "folder", a.box, now, false, 0});
    }
    // a has heard from b lately, so it announces its changes.
    void a_hears_b() {
        sync::Seen s;
        s.seq = 1;
        s.note.device = test::kDevB;
        s.note.at = test::kNotesNow;
        sync::sync_state_set(a.db, "note:" + test::kDevB, sync::seen_text(s));
    }
    // a starts its change rows, hears from b and then saves a card, which it announces.
    void a_starts_with_card(const std::string& id, const std::string& name) {
        a_writes();
        a_hears_b();
        a.save_card(id, name);
        a.scan();
        a_writes();
    }
    sync::NotesCtx ctx() {
        return {b.ctx, b.keys, [this](std::string_view kind, std::string_view id) { return leased.contains(std::string(kind) + ":" + std::string(id)); },
                nullptr, nullptr};
    }
    sync::NotesRead b_reads(sync::SyncTransport& t) {
        sync::TransportList list{{"folder", std::shared_ptr<sync::SyncTransport>(&t, [](sync::SyncTransport*) {})}};
        return sync::sync_notes_read(ctx(), list);
    }
    sync::NotesRead b_reads() { return b_reads(b.box); }
    // A record sealed as device `from` into b's group box.
    void post_note(const std::string& from, std::uint64_t seq, const std::string& kind, const std::string& payload) {
        b.box.post(b.group_box(), sync::sync_record_seal(b.keys, from, seq, 0, kind, core::as_bytes(payload)), std::nullopt);
    }
    std::optional<std::string> state(const std::string& key) { return sync::sync_state_fetch(b.db, key); }

    // b's roster names both devices, as the waiting list asks.
    void b_knows_members() {
        sync::roster_replace(b.vault, b.db,
                             {{test::kDevA, std::string(64, '0'), {}, "Laptop", 1, false, {}},
                              {test::kDevB, std::string(64, '0'), {}, "Desk", 1, false, {}}});
    }
    // What b shows of the other devices at `now`: the bell's entries (sync_notes), the devices it
    // waits for (sync_progress) and Sync now's answer after a round that met no problem.
    struct Shown {
        std::vector<sync::PeerView> bell;
        std::vector<std::pair<std::string, std::string>> waiting;
        std::string sync_now;
    };
    Shown b_shows(std::int64_t now = test::kNotesNow) {
        Shown out;
        out.bell = sync::banner(b.vault, b.db, test::kDevB, now);
        const auto progress = sync::still_coming(b.vault, b.db, test::kDevB, now);
        out.waiting = progress.waiting;
        sync::RoundSummary round;
        round.transports = 1;
        out.sync_now = sync::sync_now_final(sync::sync_now_first(round), progress, round.left).result;
        return out;
    }
};

void expect_quiet(const NotesPair::Shown& shown) {
    EXPECT_EQ(sync::peer_views_text(shown.bell), "[]");
    EXPECT_TRUE(shown.waiting.empty());
    EXPECT_EQ(shown.sync_now, "up_to_date");
}

std::string note_of(const std::string& device, std::uint64_t v = 1) {
    sync::Note n;
    n.v = v;
    n.device = device;
    n.name = "Other";
    n.at = test::kNotesNow;
    return sync::note_text(n);
}

}  // namespace

TEST(NotesRead, ChangesTravelFromOneVaultToTheOther) {
    NotesPair p;
    p.a_starts_with_card("c1", "Ann");

    const auto read = p.b_reads();
    EXPECT_TRUE(read.errors.empty());
    EXPECT_EQ(read.stored, 1u);
    EXPECT_EQ(read.taken, 1u);
    EXPECT_TRUE(read.got);
    EXPECT_TRUE(read.worked);
    EXPECT_EQ(read.from, (std::vector<std::string>{"Laptop"}));
    ASSERT_TRUE(p.b.body("card", "c1"));
    EXPECT_EQ((*p.b.body("card", "c1"))["data"]["name"], "Ann");
    const auto seen = sync::seen_read(*p.state("note:" + test::kDevA));
    EXPECT_EQ(p.state("handled:" + test::kDevA + "\tfolder"), std::to_string(seen.seq));
    EXPECT_EQ(p.state("applied:" + test::kDevA), std::to_string(sync::gens_read(*sync::sync_state_fetch(p.a.db, "gens:folder"))[0].upto));
    // The applied version is never announced back.
    EXPECT_EQ(p.state("chg\tcard\tc1")->substr(0, 2), "0 ");

    // Nothing new: the note is handled, nothing is fetched or taken.
    const auto again = p.b_reads();
    EXPECT_EQ(again.stored, 0u);
    EXPECT_EQ(again.taken, 0u);
    EXPECT_FALSE(again.got);

    // b's status shows nothing lacking; a newer change of a shows up until it is read.
    EXPECT_TRUE(sync::banner(p.b.vault, p.b.db, test::kDevB, test::kNotesNow).empty());
    p.a.save_card("c2", "Bea");
    p.a.scan();
    p.a_writes(test::kNotesNow + 1000);
    const auto status_read = p.b_reads(p.b.box);
    EXPECT_EQ(status_read.taken, 1u);
    ASSERT_TRUE(p.b.body("card", "c2"));
}

TEST(NotesRead, OnlyFreshNotesOfOtherDevicesAreStored) {
    struct Case {
        const char* name;
        std::string from;
        std::uint64_t seq;
        std::string kind;
        std::string payload;
        bool stored;
    } cases[] = {
        {"a note of another device", test::kDevA, 5, "note", note_of(test::kDevA) + "   ", true},
        {"this device's own", test::kDevB, 6, "note", note_of(test::kDevB), false},
        {"a sender of 31 characters", test::kDevA.substr(0, 31), 7, "note", note_of(test::kDevA.substr(0, 31)), false},
        {"a sender of 33 characters", test::kDevA + "a", 7, "note", note_of(test::kDevA + "a"), false},
        {"the same seq again", test::kDevA, 5, "note", note_of(test::kDevA), false},
        {"version 2", test::kDevA, 8, "note", note_of(test::kDevA, 2), false},
        {"naming another device", test::kDevA, 9, "note", note_of("d9999999999999999999999999999999"), false},
        {"unreadable", test::kDevA, 10, "note", "{\"v\":1", false},
        {"a higher seq replaces", test::kDevA, 11, "note", note_of(test::kDevA), true},
    };
    NotesPair p;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.post_note(c.from, c.seq, c.kind, c.payload);
        const auto read = p.b_reads();
        EXPECT_EQ(read.stored, c.stored ? 1u : 0u);
        if (c.stored) {
            EXPECT_EQ(sync::seen_read(*p.state("note:" + c.from)).seq, c.seq);
        }
    }
    EXPECT_EQ(p.state("note:" + test::kDevB), std::nullopt);

    // A rekey of another device asks for a poll; this device's own does not.
    p.post_note(test::kDevB, 20, "rekey", "{}");
    p.b_reads();
    EXPECT_EQ(p.state("poll_due"), std::nullopt);
    p.post_note(test::kDevA, 21, "rekey", "{}");
    p.b_reads();
    EXPECT_EQ(p.state("poll_due"), "1");
}

// Whether a device's note asks for a fetch, by what this vault holds of the item it lists: a's
// version L of k, number 2. With its mark beside it, L is held here when what stands here is L
// or was made after it, live or deleted, whoever made it; a version of L's content made
// elsewhere is another version. An entry a marked note lists without its mark, or any entry of a
// note without marks (a device that writes the original record), is held only where the listed
// number as its device wrote it stands here: a higher number may be a version that parted from
// it.
TEST(NotesRead, WhichListedItemsCountAsHeldHere) {
    const std::string& a = test::kDevA;
    const std::string& c3 = test::kDevC;
    const std::string h1(64, '1'), h2(64, '2'), h3(64, '3');
    const sync::Entry start = sync::version_first("card", "k", h1, 1, a, std::nullopt);
    const sync::Entry listed = sync::version_next(start, {}, h2, false, 2, a, std::nullopt);
    const auto plain = [&](const std::string& hash, std::int64_t ver, const std::string& writer) {
        sync::Entry e = sync::entry_first("card", "k", hash, 1, writer, std::nullopt);
        e.ver = ver;
        return e;
    };
    struct Case {
        const char* what;
        std::vector<sync::Entry> here;  // the row, then what stands beside it
        bool lacking_marked, lacking_unmarked;
    };
    const Case cases[] = {
        {"no row", {}, true, true},
        {"the listed version", {listed}, false, false},
        {"its content at its number, made by another", {plain(h2, 2, c3)}, true, true},
        {"made after it here", {sync::version_next(listed, {}, h3, false, 3, c3, std::nullopt)}, false, true},
        {"made after it by its device", {sync::version_next(listed, {}, h3, false, 3, a, std::nullopt)}, false, true},
        {"an older one", {start}, true, true},
        {"another at its number by its device", {plain(h3, 2, a)}, true, false},
        {"it, beside another", {plain(h3, 3, c3), listed}, false, false},
    };
    for (const bool deleted : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (deleted ? ", deleted" : ", live"));
            NotesPair p;
            if (!c.here.empty()) {
                sync::Entry row = c.here.front();
                row.deleted = deleted;
                std::vector<sync::Version> beside;
                for (std::size_t i = 1; i < c.here.size(); ++i) beside.push_back({c.here[i], nullptr});
                auto conn = p.b.db.lock();
                sync::ledger_upsert(*conn, row, std::nullopt);
                sync::standing_beside_write(*conn, "card", "k", beside);
            }
            sync::Note note;
            note.device = a;
            note.pending = {{"card", "k", 2}};
            EXPECT_EQ(sync::note_lists_lacking(p.b.db, a, note), c.lacking_unmarked);
            note.marks = std::vector<sync::NoteMark>{{sync::held_mark(listed, {}), 7}};
            EXPECT_EQ(sync::note_lists_lacking(p.b.db, a, note), c.lacking_marked);
            // Listed second, after a change held here by its mark, the size class leaving no
            // room for a mark of its own.
            const auto held = sync::version_first("card", "held", h1, 1, c3, std::nullopt);
            note.pending.insert(note.pending.begin(), {"card", "held", 1});
            sync::ledger_put_made(p.b.db, {held});
            note.marks = std::vector<sync::NoteMark>{{sync::held_mark(held, {}), 8}};
            EXPECT_EQ(sync::note_lists_lacking(p.b.db, a, note), c.lacking_unmarked);
        }
    }
}

// A device that writes the original note record lists card k at version 2, by number alone.
// What this vault holds of k decides: held as listed, nothing is fetched and nothing shows; else
// the rounds fetch the device's parts once (a higher number here may be a version that parted
// from the listed one, which the merge then meets) and wait for them till then. The bell shows k
// only where this vault's number is not past the listed one: as changed, or as new where this
// vault has no live version of it.
TEST(NotesRead, APlainNoteIsHeldOnlyAsListedAndShowsWhatIsNotPastIt) {
    enum class Shows { Nothing, Changed, New };
    struct Case {
        const char* what;
        std::int64_t ver;  // of the row here; 0: no row
        const std::string* writer;
        bool deleted;
        bool fetched;
        Shows shows;
    };
    const Case cases[] = {
        {"held in a higher version", 3, &test::kDevB, false, true, Shows::Nothing},
        {"deleted in a higher version", 3, &test::kDevB, true, true, Shows::Nothing},
        {"held as its device wrote it", 2, &test::kDevA, false, false, Shows::Nothing},
        {"the same number written by another device", 2, &test::kDevC, false, true, Shows::Changed},
        {"held in a lower version", 1, &test::kDevA, false, true, Shows::Changed},
        {"deleted in a lower version", 1, &test::kDevB, true, true, Shows::New},
        {"missing", 0, nullptr, false, true, Shows::New},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NotesPair p;
        p.b_knows_members();
        if (c.ver != 0) {
            sync::Entry e = sync::entry_first("card", "k", std::string(64, '3'), 1, *c.writer, std::nullopt);
            e.ver = c.ver;
            e.deleted = c.deleted;
            sync::ledger_put_made(p.b.db, {e});
        }
        sync::Seen seen;
        seen.seq = 5;
        seen.note.device = test::kDevA;
        seen.note.name = "Laptop";
        seen.note.at = test::kNotesNow;
        seen.note.pending = {{"card", "k", 2}};
        sync::sync_state_set(p.b.db, "note:" + test::kDevA, sync::seen_text(seen));

        const auto before = p.b_shows();
        if (c.shows == Shows::Nothing) {
            EXPECT_EQ(sync::peer_views_text(before.bell), "[]");
        } else {
            ASSERT_EQ(before.bell.size(), 1u);
            EXPECT_EQ(before.bell[0].device, test::kDevA);
            EXPECT_EQ(before.bell[0].changed,
                      (c.shows == Shows::Changed ? std::vector<std::pair<std::string, std::string>>{{"card", "k"}}
                                                 : std::vector<std::pair<std::string, std::string>>{}));
            EXPECT_EQ(before.bell[0].fresh, (c.shows == Shows::New ? std::map<std::string, std::uint64_t>{{"card", 1}}
                                                                   : std::map<std::string, std::uint64_t>{}));
        }
        if (c.fetched) {
            EXPECT_EQ(before.waiting, (std::vector<std::pair<std::string, std::string>>{{test::kDevA, "Laptop"}}));
            EXPECT_EQ(before.sync_now, "waiting");
        } else {
            expect_quiet(before);
        }
        WatchedBox folder(p.b.box);
        for (int round = 0; round < 2; ++round) p.b_reads(folder);
        EXPECT_EQ(folder.listed.size(), c.fetched ? 1u : 0u);
        EXPECT_EQ(p.state("handled:" + test::kDevA + "\tfolder"), "5");
        // The note is read in full either way: nothing is still coming from it.
        const auto after = p.b_shows();
        EXPECT_TRUE(after.waiting.empty());
        EXPECT_EQ(after.bell.size(), before.bell.size());
    }
}

// A device that writes the original note record, over the shared folder: its card reaches this
// vault in one fetch. Edited here, the card stands under a higher number than the device's notes
// list while the device has not heard of the edit; each of those notes, posted again each day,
// is fetched once, takes nothing and shows nothing.
TEST(NotesRead, APlainNotesDeviceIsFetchedOncePerNoteAndShowsNothingPastIt) {
    NotesPair p;
    p.b_knows_members();
    PlainNotesBox plain(p.a.box, p.a.keys);
    const auto a_writes = [&](std::int64_t now) {
        sync::sync_note_write({p.a.vault, p.a.db, p.a.keys, p.a.files, p.a.me, "Laptop", "folder", plain, now, false, 0});
    };
    a_writes(test::kNotesNow);
    p.a_hears_b();
    p.a.save_card("c1", "Ann");
    p.a.scan();
    a_writes(test::kNotesNow);

    WatchedBox folder(p.b.box);
    const auto first = p.b_reads(folder);
    EXPECT_EQ(first.taken, 1u);
    EXPECT_EQ(folder.listed.size(), 1u);
    const auto seen = sync::seen_read(*p.state("note:" + test::kDevA));
    EXPECT_EQ(seen.note.marks, std::nullopt);
    EXPECT_EQ(seen.note.pending, (std::vector<sync::NotePending>{{"card", "c1", 1}}));
    expect_quiet(p.b_shows());

    p.b.save_card("c1", "Ann, edited here");
    p.b.scan();
    ASSERT_EQ(sync::sync_items_read(p.b.db, "card", "c1")->entry.ver, 2);
    for (int day = 1; day <= 2; ++day) {
        SCOPED_TRACE(day);
        const std::int64_t now = test::kNotesNow + day * (sync::kNoteRepostMs + 1);
        a_writes(now);
        const auto again = p.b_reads(folder);
        EXPECT_EQ(again.stored, 1u);
        EXPECT_EQ(sync::seen_read(*p.state("note:" + test::kDevA)).note.pending, seen.note.pending);
        EXPECT_EQ(again.taken, 0u);
        EXPECT_EQ(folder.listed.size(), 1u + static_cast<std::size_t>(day));
        expect_quiet(p.b_shows(now));
    }
    EXPECT_NE(p.b.body("card", "c1")->dump().find("Ann, edited here"), std::string::npos);
}

// A list too long for the marks of all its changes keeps the size class of the list alone, its
// newest changes marked. Held here as a wrote them, it still raises a's applied mark without a
// fetch. Of the changes held here in a version made after the listed one, a marked one stays
// held; an unmarked one is fetched, since by its number alone it may have parted from it.
TEST(NotesRead, ALongListMarksItsNewestChangesWithinItsSizeClass) {
    NotesPair p;
    p.a_writes();
    p.a_hears_b();
    std::vector<sync::Entry> entries;
    for (int i = 0; i < 200; ++i) {
        const std::string n = std::to_string(i);
        sync::Entry e = sync::version_first("card", std::string(32 - n.size(), '0') + n, std::string(64 - n.size(), 'a') + n,
                                            test::kNotesNow + i, test::kDevA, std::nullopt);
        sync::ledger_put_made(p.a.db, {e});
        sync::ledger_put_made(p.b.db, {e});
        entries.push_back(e);
    }
    p.a_writes();
    const auto records = p.a.box.list(p.a.group_box());
    ASSERT_EQ(records.size(), 1u);
    const auto payload = sync::sync_record_open(p.a.keys, records[0], "note", test::kDevA, 0);
    EXPECT_EQ(payload.size(), 16384u);
    const auto note = sync::note_read(core::json_text(payload));
    ASSERT_EQ(note.pending.size(), 200u);
    EXPECT_EQ(note.more, 0u);
    ASSERT_TRUE(note.marks);
    const std::size_t marked = note.marks->size();
    ASSERT_GT(marked, 0u);
    ASSERT_LT(marked, 200u);
    // The newest change first, its mark naming that version.
    EXPECT_EQ(note.pending[0].id, entries.back().id);
    EXPECT_EQ(note.marks->at(0).hash, sync::held_mark(entries.back(), {}));

    WatchedBox folder(p.b.box);
    p.b_reads(folder);
    EXPECT_TRUE(folder.listed.empty());
    EXPECT_EQ(p.state("applied:" + test::kDevA), std::to_string(note.marks->at(0).seq));

    const auto edit_here = [&](std::size_t listed) {
        const auto was = *sync::sync_items_read(p.b.db, "card", note.pending[listed].id);
        sync::ledger_put_made(p.b.db, {sync::version_next(was.entry, {}, std::string(64, 'b'), false, 1, test::kDevB, std::nullopt)});
    };
    std::int64_t now = test::kNotesNow;
    const auto a_writes_again = [&] {
        now += sync::kNoteRepostMs + 1;
        p.a_writes(now);
        EXPECT_EQ(p.b_reads(folder).stored, 1u);
    };
    edit_here(0);
    a_writes_again();
    EXPECT_TRUE(folder.listed.empty());
    edit_here(marked);
    a_writes_again();
    EXPECT_EQ(folder.listed.size(), 1u);
}

TEST(NotesRead, TheReadPositionMovesOnlyAfterTheBatchWasHandled) {
    NotesPair p;
    WatchedBox watched(p.b.box);
    p.post_note(test::kDevA, 5, "note", note_of(test::kDevA));
    p.b.exec("CREATE TRIGGER fail BEFORE INSERT ON sync_state WHEN NEW.key LIKE 'note:%' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto read = p.b_reads(watched);
    EXPECT_EQ(read.errors, (std::vector<std::pair<std::string, std::string>>{{"folder", "disk full"}}));
    EXPECT_TRUE(watched.commits.empty());
    p.b.exec("DROP TRIGGER fail");
    read = p.b_reads(watched);
    EXPECT_EQ(read.stored, 1u);
    EXPECT_EQ(watched.commits, std::vector<std::string>{p.b.group_box()});
}

// A transport that fails holds up only its own fetch of a device's parts: the folder's are
// marked handled, and later rounds, the relay failing still, do not fetch them again.
TEST(NotesRead, AFailingTransportHoldsUpOnlyItsOwnFetch) {
    NotesPair p;
    p.a_starts_with_card("c1", "Ann");
    WatchedBox folder(p.b.box);
    WatchedBox broken(p.b.box);
    broken.fail_read = true;
    sync::TransportList list{{"folder", std::shared_ptr<sync::SyncTransport>(&folder, [](sync::SyncTransport*) {})},
                             {"relay", std::shared_ptr<sync::SyncTransport>(&broken, [](sync::SyncTransport*) {})}};
    const auto read = sync::sync_notes_read(p.ctx(), list);
    EXPECT_EQ(read.taken, 1u);  // through the folder
    EXPECT_EQ(read.errors.size(), 2u);  // the relay's read, then its parts
    EXPECT_EQ(read.stored, 1u);
    const auto seen = sync::seen_read(*p.state("note:" + test::kDevA));
    EXPECT_EQ(p.state("handled:" + test::kDevA + "\tfolder"), std::to_string(seen.seq));
    EXPECT_EQ(p.state("handled:" + test::kDevA + "\trelay"), std::nullopt);
    EXPECT_EQ(folder.listed, std::vector<std::string>{p.b.content_box()});
    for (int round = 0; round < 3; ++round) {
        const auto again = sync::sync_notes_read(p.ctx(), list);
        EXPECT_EQ(again.taken, 0u);
        EXPECT_EQ(again.errors.size(), 1u);  // the relay's read: all its note lists is held here now
    }
    EXPECT_EQ(folder.listed.size(), 1u);
}

// What a note lists can reach this vault by another road (a live link, a third device): once the
// note's every change is held here, its device's applied mark moves up to the note's highest
// change without a fetch, so the next note of this device tells it to stop announcing them.
TEST(NotesRead, ANoteWhoseChangesAreAllHeldRaisesTheAppliedMarkWithoutAFetch) {
    NotesPair p;
    p.a_starts_with_card("c1", "Ann");
    // The card lands here as a live push would land it.
    sync::Incoming in;
    in.entry = sync::sync_items_read(p.a.db, "card", "c1")->entry;
    in.body = sync::item_body_load(p.a.ctx, "card", "c1")->body;
    sync::apply_entries(p.b.ctx, false, {in});
    WatchedBox folder(p.b.box);
    const auto read = p.b_reads(folder);
    EXPECT_EQ(read.taken, 0u);
    EXPECT_EQ(folder.listed, std::vector<std::string>{});
    const auto seen = sync::seen_read(*p.state("note:" + test::kDevA));
    ASSERT_TRUE(seen.note.marks);
    ASSERT_EQ(seen.note.marks->size(), 1u);
    EXPECT_EQ(p.state("applied:" + test::kDevA), std::to_string(seen.note.marks->at(0).seq));
    EXPECT_EQ(p.state("handled:" + test::kDevA + "\tfolder"), std::to_string(seen.seq));
}

namespace {

// a's cards as items of parts that the test numbers itself, posted into the content box.
struct CraftedParts : NotesPair {
    std::map<std::string, sync::Item> items;
    CraftedParts() {
        for (const char* id : {"c1", "c2", "c3", "c4"}) a.save_card(id, id);
        a.scan();
        for (const char* id : {"c1", "c2", "c3", "c4"}) {
            const auto row = sync::sync_items_read(a.db, "card", id);
            auto loaded = sync::item_body_load(a.ctx, "card", id);
            items[id] = sync::Item{"full", 0, row->entry, loaded->body, loaded->times, std::nullopt, std::nullopt};
        }
    }
    void post(std::uint64_t gen, std::uint64_t from, std::uint64_t upto, std::vector<std::pair<std::string, std::uint64_t>> ids,
              std::uint64_t part = 0, std::uint64_t parts = 1, const char* enc = "full") {
        sync::Part pt{1, gen, from, upto, test::kNotesNow - 10, part, parts, {}};
        for (auto& [id, seq] : ids) {
            auto it = items.at(id);
            it.seq = seq;
            it.enc = enc;
            pt.items.push_back(it);
        }
        b.box.post(b.content_box(), sync::sync_record_seal(b.keys, test::kDevA, gen + part, 0, "changes", core::as_bytes(sync::part_text(pt))),
                   std::nullopt);
    }
    sync::PartsApplied apply(std::vector<std::string> pending = {}, std::uint64_t more = 0) {
        sync::Seen seen;
        seen.seq = 1;
        seen.note.device = test::kDevA;
        seen.note.at = test::kNotesNow;
        seen.note.more = more;
        for (auto& id : pending) seen.note.pending.push_back({"card", id, 1});
        return sync::sync_parts_apply(ctx(), b.box, seen);
    }
    bool here(const std::string& id) { return b.body("card", id).has_value(); }
};

}  // namespace

TEST(PartsApply, TheAppliedMarkMovesOverCompleteGenerationsOnly) {
    CraftedParts p;
    EXPECT_FALSE(p.apply().had_records);
    sync::sync_state_set(p.b.db, "applied:" + test::kDevA, "10");
    p.post(100, 0, 7, {{"c1", 5}});
    p.post(200, 7, 15, {{"c2", 9}, {"c3", 12}});
    auto got = p.apply();
    EXPECT_TRUE(got.had_records);
    EXPECT_EQ(got.taken, 1u);  // only seq 12 is above the mark
    EXPECT_TRUE(p.here("c3"));
    EXPECT_FALSE(p.here("c1"));
    EXPECT_FALSE(p.here("c2"));
    EXPECT_EQ(p.state("applied:" + test::kDevA), "15");

    // A generation beyond a gap is applied but does not move the mark; one missing a part is not
    // applied at all.
    p.post(300, 20, 30, {{"c4", 25}});
    p.post(400, 30, 40, {{"c1", 35}}, 0, 2);
    got = p.apply();
    EXPECT_TRUE(p.here("c4"));
    EXPECT_FALSE(p.here("c1"));
    EXPECT_EQ(p.state("applied:" + test::kDevA), "15");
}

TEST(PartsApply, ItemsOpenHereAreHeldBackAndTheMarkStaysBelowThem) {
    CraftedParts p;
    sync::sync_state_set(p.b.db, "applied:" + test::kDevA, "10");
    p.post(100, 10, 15, {{"c1", 12}, {"c2", 13}, {"c1", 14}});
    p.leased = {"card:c2"};
    auto got = p.apply({"c2"});
    EXPECT_TRUE(got.retry);
    EXPECT_TRUE(p.here("c1"));  // the first item of a key wins; the later one is passed over
    EXPECT_FALSE(p.here("c2"));
    EXPECT_EQ(p.state("applied:" + test::kDevA), "12");
    // Once the desktop lets go, the held item is applied and the mark moves on.
    p.leased.clear();
    got = p.apply({"c2"});
    EXPECT_FALSE(got.retry);
    EXPECT_TRUE(p.here("c2"));
    EXPECT_EQ(p.state("applied:" + test::kDevA), "15");
}

TEST(PartsApply, AnItemThatCannotBeUsedIsKeptOnlyWhileTheNoteAsksForIt) {
    struct Case {
        const char* name;
        std::vector<std::string> pending;
        std::uint64_t more;
        const char* mark;  // held back at seq 12: 11; dropped: the generation's 15
    } cases[] = {
        {"listed as pending", {"c1"}, 0, "11"},
        {"the note could not list everything", {}, 5, "11"},
        {"a newer note no longer asks for it", {"c2"}, 0, "15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CraftedParts p;
        sync::sync_state_set(p.b.db, "applied:" + test::kDevA, "10");
        p.post(100, 10, 15, {{"c1", 12}}, 0, 1, "damaged");
        const auto got = p.apply(c.pending, c.more);
        EXPECT_EQ(got.taken, 0u);
        EXPECT_FALSE(p.here("c1"));
        EXPECT_EQ(p.state("applied:" + test::kDevA), c.mark);
    }
}

TEST(NotesStatus, ListsWhatOtherDevicesHaveThatThisVaultLacks) {
    NotesPair p;
    p.b.save_card("held", "x");
    p.b.save_card("old", "x");
    p.b.scan();
    const auto held = *sync::sync_items_read(p.b.db, "card", "held");
    auto store = [&](const std::string& device, std::int64_t at, std::vector<sync::NotePending> pending, std::uint64_t more,
                     std::vector<sync::NoteMark> marks = {}) {
        sync::Seen s;
        s.seq = 1;
        s.note.device = device;
        s.note.name = device.substr(0, 2);
        s.note.at = at;
        s.note.pending = std::move(pending);
        s.note.more = more;
        if (!marks.empty()) s.note.marks = std::move(marks);  // none: the note has no marks
        sync::sync_state_set(p.b.db, "note:" + device, sync::seen_text(s));
    };
    const std::string d3 = "d3cccccccccccccccccccccccccccccc", d4 = "d4dddddddddddddddddddddddddddddd",
                      d5 = "d5eeeeeeeeeeeeeeeeeeeeeeeeeeeeee", d6 = "d6ffffffffffffffffffffffffffffff";
    store(test::kDevA, test::kNotesNow - 259'200'000, {{"vode", "v1", 1}, {"vode", "v2", 1}, {"card", "c9", 1}, {"card", "old", held.entry.ver + 1}}, 0);
    store(d3, test::kNotesNow - 259'200'001, {{"art", "a", 1}, {"folder_item", "f", 1}, {"device", "x", 1}, {"resolution", "r", 1}}, 0);
    // Without hashes, held at the same version but written here: lacking.
    store(d4, test::kNotesNow, {{"card", "held", held.entry.ver}}, 40);
    // By its mark, the very version held here: all held, left out.
    store(d5, test::kNotesNow - 5, {{"card", "held", held.entry.ver}}, 40, {{sync::held_mark(held.entry, {}), 3}});
    store(d6, test::kNotesNow, {{"card", "n", 1}}, 0);
    const auto views = sync::banner(p.b.vault, p.b.db, test::kDevB, test::kNotesNow);
    EXPECT_EQ(sync::peer_views_text(views),
              "[" R"({"device":")" + d4 + R"(","name":"d4","at":)" + std::to_string(test::kNotesNow) +
                  R"(,"offline":false,"changed":[["card","held"]],"new":{},"more":40},)"
                  R"({"device":")" + d6 + R"(","name":"d6","at":)" + std::to_string(test::kNotesNow) +
                  R"(,"offline":false,"changed":[],"new":{"card":1},"more":0},)"
                  R"({"device":")" + test::kDevA + R"(","name":"d1","at":)" + std::to_string(test::kNotesNow - 259'200'000) +
                  R"(,"offline":false,"changed":[["card","old"]],"new":{"card":1,"vode":2},"more":0}])");
    // A deletion held here, not made from the version listed, counts as lacking the item. d4's
    // version, listed without its hash, is held by the deletion's higher number.
    sync::ledger_put_made(p.b.db, {sync::version_tombstone(held.entry, {}, test::kDevB, 1)});
    store(d5, test::kNotesNow - 5, {{"card", "held", held.entry.ver + 5}}, 0, {{std::string(64, 'e'), 9}});
    const auto later = sync::banner(p.b.vault, p.b.db, test::kDevB, test::kNotesNow);
    ASSERT_EQ(later.size(), 3u);
    EXPECT_EQ(later[0].device, d6);
    EXPECT_EQ(later[1].device, d5);
    EXPECT_EQ(later[1].fresh, (std::map<std::string, std::uint64_t>{{"card", 1}}));
    EXPECT_TRUE(later[1].changed.empty());
    // A note one millisecond older than three days is offline.
    store(test::kDevA, test::kNotesNow - 259'200'001, {{"card", "c9", 1}}, 0);
    EXPECT_TRUE(sync::banner(p.b.vault, p.b.db, test::kDevB, test::kNotesNow).back().offline);
}
