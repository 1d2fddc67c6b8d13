// Another device's batch applied to a real vault library: fast-forward, an edit made on both
// sides, a deletion into the trash and back, a forked chat, replaced art, items damaged on the
// way, an edit saved but not yet recorded when a newer version arrives, device records taken
// only when a member or a lobby approval let the device in, a conflict left with nothing to
// choose, a file write that fails after a batch's commit (and a staged batch of the same chat
// after it), and a kill at each durable step of a batch.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>


#include "backup/spare_files.hpp"
#include "core/atomic_write.hpp"
#include "core/durable_step.hpp"
#include "core/error.hpp"
#include "db/open.hpp"
#include "library/card_delete.hpp"
#include "library/open.hpp"
#include "library/restore_journal.hpp"
#include "storage/cards_save.hpp"
#include "storage/settings_store.hpp"
#include "storage/vode_save.hpp"
#include "support/error_of.hpp"
#include "support/temp_folder.hpp"
#include "sync/apply/admission.hpp"
#include "sync/group/admissions.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/member_records.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/save_recorder.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/apply/sync_tables.hpp"
#include "sync/apply/trash.hpp"
#include "sync_device_fixture.hpp"

using namespace ovik;
using nlohmann::json;
using ovik::test::SyncDevice;

namespace {

json card_doc(const std::string& id, const std::string& name) {
    return {{"id", id}, {"spec_version", "1.0"}, {"data", {{"name", name}}}};
}

void save_card(SyncDevice& d, const std::string& id, const std::string& name) {
    storage::card_save_at(d.root, d.images, d.v.vault, d.db, card_doc(id, name).dump(), true, std::nullopt,
                          core::system_clock());
}

std::string name_of(SyncDevice& d, const std::string& id) {
    auto b = d.body("card", id);
    return b ? (*b)["data"]["name"].get<std::string>() : std::string("<gone>");
}

void save_chat(SyncDevice& d, const std::string& id, const std::vector<std::string>& messages) {
    json m = json::array();
    for (const auto& t : messages) m.push_back({{"role", "user"}, {"content", t}});
    storage::vode_save(d.root, d.v.vault, d.db,
                       json{{"id", id}, {"card_id", "c1"}, {"title", "Chat"}, {"messages", m}}.dump());
}

// Two devices holding the same card c1, recorded on both.
struct TwoDevices : ::testing::Test {
    SyncDevice a{"d1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
    SyncDevice b{"d2bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"};
    void SetUp() override {
        save_card(a, "c1", "Ann");
        a.scan();
        const auto out = b.apply(a.batch());
        ASSERT_EQ(out.skipped, std::vector<std::string>{});
    }
};

}  // namespace

TEST_F(TwoDevices, FastForward) {
    EXPECT_EQ(name_of(b, "c1"), "Ann");
    EXPECT_EQ(b.row("card", "c1"), a.row("card", "c1"));
    save_card(a, "c1", "Bea");
    a.scan();
    const auto out = b.apply(a.batch());
    EXPECT_EQ(name_of(b, "c1"), "Bea");
    EXPECT_EQ(out.written, 1u);
    EXPECT_EQ(out.applied, (std::vector<std::pair<std::string, std::string>>{{"card", "c1"}}));
    EXPECT_TRUE(out.unmatched.empty());
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_state WHERE key LIKE 'chg%'"), 1);
    // The same batch again changes nothing.
    const auto again = b.apply(a.batch());
    EXPECT_EQ(again.written, 0u);
    EXPECT_TRUE(again.unmatched.empty());
}

TEST_F(TwoDevices, EditOnBothSidesEndsAlikeWithOneConflict) {
    save_card(a, "c1", "Bea");
    save_card(b, "c1", "Cid");
    a.scan();
    b.scan();
    const auto from_a = a.batch(), from_b = b.batch();
    const auto on_a = a.apply(from_b), on_b = b.apply(from_a);
    EXPECT_EQ(on_a.conflicts + on_b.conflicts, 2u);
    EXPECT_EQ(name_of(a, "c1"), name_of(b, "c1"));
    EXPECT_EQ(name_of(a, "c1"), "Bea");  // the first version by device order keeps the item
    EXPECT_EQ(a.row("card", "c1")->hash, b.row("card", "c1")->hash);
    const auto ca = sync::conflict_rows_read(a.db, std::nullopt), cb = sync::conflict_rows_read(b.db, std::nullopt);
    ASSERT_EQ(ca.size(), 1u);
    ASSERT_EQ(cb.size(), 1u);
    EXPECT_EQ(ca[0].id, cb[0].id);
    EXPECT_FALSE(ca[0].mine);
    EXPECT_TRUE(cb[0].mine);
    EXPECT_EQ(cb[0].body["data"]["name"], "Cid");  // the losing edit is kept, not lost
}

TEST_F(TwoDevices, DeletionGoesToTheTrashAndComesBack) {
    library::card_delete(a.images, a.v.vault, a.db, "c1", false);
    sync::ledger_touch(a.ctx, a.id, "card", "c1");
    const auto out = b.apply(a.batch());
    EXPECT_EQ(out.deleted, 1u);
    EXPECT_EQ(name_of(b, "c1"), "<gone>");
    EXPECT_TRUE(b.row("card", "c1")->deleted);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_trash WHERE kind='card' AND id='c1' AND why='deleted on another "
                      "device' AND device='" + a.id + "'"),
              1);
    const auto n = b.count("SELECT n FROM sync_trash");
    library::BackupJob job;
    const auto changed = sync::sync_trash_put_back(b.ctx, job, n);
    EXPECT_EQ(changed, (sync::Changed{{"card", "c1"}}));
    EXPECT_EQ(name_of(b, "c1"), "Ann");
    EXPECT_FALSE(b.row("card", "c1")->deleted);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_trash"), 0);
    // The put-back travels as a new live version, not as the old deletion.
    const auto back = a.apply(b.batch());
    EXPECT_EQ(name_of(a, "c1"), "Ann");
    EXPECT_EQ(back.conflicts, 0u);
}

TEST(Apply, ForkedChatsGetABranchOnBothDevices) {
    SyncDevice a{"d1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}, b{"d2bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"};
    save_card(a, "c1", "Ann");
    save_chat(a, "v1", {"m1"});
    a.scan();
    b.apply(a.batch());
    save_chat(a, "v1", {"m1", "m2"});
    save_chat(b, "v1", {"m1", "m3"});
    a.scan();
    b.scan();
    const auto from_a = a.batch(), from_b = b.batch();
    a.apply(from_b);
    b.apply(from_a);
    // Both end with the same chat and the same branch holding the other side.
    EXPECT_EQ(a.row("vode", "v1")->hash, b.row("vode", "v1")->hash);
    std::vector<std::string> branches_a, branches_b;
    for (auto& e : a.rows())
        if (e.id.starts_with("v1~")) branches_a.push_back(e.id);
    for (auto& e : b.rows())
        if (e.id.starts_with("v1~")) branches_b.push_back(e.id);
    ASSERT_EQ(branches_a.size(), 1u);
    EXPECT_EQ(branches_a, branches_b);
    const auto body = a.body("vode", branches_a[0]);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["title"], "Chat (synced branch)");
    EXPECT_EQ(sync::conflict_rows_read(a.db, std::nullopt).size(), 1u);
    EXPECT_EQ(sync::conflict_rows_read(b.db, std::nullopt).size(), 1u);
    EXPECT_EQ(sync::conflict_rows_read(a.db, std::nullopt)[0].id, sync::conflict_rows_read(b.db, std::nullopt)[0].id);
}

TEST_F(TwoDevices, ArtReplacedGoesToTheTrashAndWaitsForThePicture) {
    const std::string path = sync::art_path(b.ctx, "c1");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    core::write_atomic(path, std::string("old picture bytes"));
    b.exec("UPDATE cards SET image='image/png' WHERE id='c1'");
    sync::Incoming art;
    art.entry = sync::entry_first("art", "c1", "", 1000, a.id, std::nullopt);
    art.body = {{"id", "c1"}, {"mime", "image/webp"}, {"hash", std::string(64, 'e')}};
    art.entry.hash = sync::sync_item_body_key("art", art.body);
    const auto out = b.apply({art});
    EXPECT_EQ(out.written, 1u);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM cards WHERE id='c1' AND image IS NULL"), 1);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_trash WHERE kind='art' AND why='replaced by newer art from another device'"), 1);
    EXPECT_TRUE(b.pics.has(b.db, "c1"));
}

TEST_F(TwoDevices, DamagedItemsAreRefusedAndLeaveTheLedger) {
    auto good = a.batch().front();
    auto with_body = good;
    with_body.entry.deleted = true;
    auto wrong_hash = good;
    wrong_hash.body["data"]["name"] = "Forged";
    auto nul_id = good;
    nul_id.entry.id = std::string("c\0x", 3);
    nul_id.body["id"] = nul_id.entry.id;
    nul_id.entry.hash = sync::sync_item_body_key("card", nul_id.body);
    auto filing = good;
    filing.entry.kind = "folder_item";
    filing.entry.id = "card:x";
    filing.body = {{"kind", "card"}, {"item_id", "y"}, {"folder_id", "f"}};
    filing.entry.hash = sync::sync_item_body_key("folder_item", filing.body);
    auto setting = good;
    setting.entry.kind = "setting";
    setting.entry.id = "ui_theme";
    setting.body = "{}";
    const auto out = b.apply({with_body, wrong_hash, nul_id, filing, setting});
    EXPECT_EQ(out.skipped, (std::vector<std::string>{"card c1: damaged on the way", "card c1: damaged on the way",
                                                     "card " + nul_id.entry.id + ": damaged on the way",
                                                     "folder_item card:x: damaged on the way"}));
    EXPECT_EQ(name_of(b, "c1"), "Ann");
    // A setting is dropped silently where there is no settings table, and is never unmatched.
    for (const auto& [kind, id] : out.unmatched) EXPECT_NE(kind, "setting");
}

TEST_F(TwoDevices, AnEditNotYetRecordedBecomesAConflictInsteadOfBeingOverwritten) {
    save_card(b, "c1", "Local");  // saved, never recorded
    save_card(a, "c1", "Remote");
    a.scan();
    b.apply(a.batch());
    const auto open = sync::conflict_rows_read(b.db, std::nullopt);
    ASSERT_EQ(open.size(), 1u);
    // Whichever version keeps the item, the other is listed.
    const std::string kept = name_of(b, "c1");
    const std::string listed = open[0].body["data"]["name"];
    EXPECT_EQ((std::set<std::string>{kept, listed}), (std::set<std::string>{"Local", "Remote"}));
}

// A save the apply records before the save's own guard does (that guard then finds nothing
// changed) still reaches the recorder's observers, which push it live and announce it.
TEST_F(TwoDevices, ASaveTheApplyRecordsFirstStillReachesTheObservers) {
    save_card(b, "c2", "Local");  // saved, its guard not yet recorded
    sync::VaultSyncLocks other_locks;
    sync::DeviceFiles files;
    test::TempFolder app_data;  // no device record: the apply's own writes record nothing
    auto recorder = std::make_shared<sync::LedgerRecorder>(other_locks, files, b.root,
                                                           [&] { return std::filesystem::path(app_data.path()); });
    std::vector<sync::ItemKey> heard;
    recorder->add_observer([&](db::Db&, const std::vector<sync::ItemKey>& items) {
        heard.insert(heard.end(), items.begin(), items.end());
    });
    b.db.set_save_hook(recorder);
    save_card(a, "c1", "Remote");
    a.scan();
    b.apply(a.batch());
    EXPECT_EQ(heard, (std::vector<sync::ItemKey>{{"card", "c2"}}));
    EXPECT_TRUE(sync::sync_items_read(b.db, "card", "c2"));
}

TEST_F(TwoDevices, ACardFromAnotherDeviceKeepsItsPictureHere) {
    b.exec("UPDATE cards SET image='image/png' WHERE id='c1'");
    save_card(a, "c1", "Bea");
    a.scan();
    b.apply(a.batch());
    EXPECT_EQ(name_of(b, "c1"), "Bea");
    // The art is an item of its own: a card's new version does not take the picture away.
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM cards WHERE id='c1' AND image='image/png'"), 1);
}

// A save started while a batch is being applied waits for the apply, then is recorded.
TEST(Apply, ASaveDuringAnApplyWaitsAndIsRecordedAfterIt) {
    test::CardShelf lib;
    test::TempFolder app_data;
    sync::VaultSyncLocks locks;
    sync::DeviceFiles files;
    lib.db.set_save_hook(
        std::make_shared<sync::LedgerRecorder>(locks, files, lib.root, [&] { return std::filesystem::path(app_data.path()); }));
    std::ofstream(app_data / "sync-device.json")
        << json{{sync::device_slot(lib.root.get()), {{"id", "0123456789abcdef0123456789abcdef"}, {"seq", 0}}}}.dump();
    storage::settings_write(lib.db, lib.v.vault, "sync_epoch", std::string(64, 'a'));

    std::atomic<bool> saved{false};
    std::thread save;
    {
        auto apply = locks.of(lib.root.get()).exclusive();  // as apply_entries holds it
        save = std::thread([&] {
            lib.save(test::card("c1", "Ann"));
            saved = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(saved);
        EXPECT_EQ(lib.count("SELECT COUNT(*) FROM cards"), 0);
    }
    save.join();
    EXPECT_TRUE(saved);
    EXPECT_TRUE(sync::sync_items_read(lib.db, "card", "c1"));
}

TEST_F(TwoDevices, ABatchIsRefusedWhileABackupRuns) {
    library::BackupJob job;
    b.ctx.job = &job;
    save_card(a, "c1", "Bea");
    a.scan();
    {
        auto running = job.take();
        EXPECT_EQ(test::error_of([&] { b.apply(a.batch()); }), "A backup or restore is already running.");
    }
    EXPECT_EQ(name_of(b, "c1"), "Ann");
    b.apply(a.batch());
    EXPECT_EQ(name_of(b, "c1"), "Bea");
    EXPECT_FALSE(job.busy());
}

// Beside a settings table: a list entry, a whole setting and a roster member from another
// device, then the entry's deletion, which takes it out of its list into the trash.
TEST(Apply, SettingsListEntriesAndRosterMembers) {
    SyncDevice b{"d2bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"};
    auto incoming = [](const std::string& kind, const std::string& id, const json& body) {
        sync::Incoming in;
        in.entry = sync::entry_first(kind, id, sync::sync_item_body_key(kind, body), 1000, "d1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                                     std::nullopt);
        in.body = body;
        return in;
    };
    // The sending device is a member here; the member it sends is one it let in.
    sync::roster_replace(b.v.vault, b.db, {sync::Member{"d1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::string(64, 'a'), std::nullopt,
                                                        "Laptop", 1000, false, std::nullopt}});
    sync::Member member;
    member.device = "d3cccccccccccccccccccccccccccccc";
    member.public_key = std::string(64, 'b');
    member.name = "Desk";
    const json member_body = json::parse(sync::member_json(member).dump());
    const auto persona = incoming("entry", "personas:p1", {{"id", "p1"}, {"name", "Pat"}});
    const auto out = sync::apply_entries(
        b.ctx, true,
        {persona, incoming("setting", "ui_theme", "{\"dark\":true}"), incoming("device", member.device, member_body),
         incoming("setting", "ovik_account", "{}"), incoming("entry", "nolist:x", {{"id", "x"}})});
    EXPECT_EQ(out.skipped, std::vector<std::string>{});
    EXPECT_EQ(out.written, 3u);
    EXPECT_TRUE(out.unmatched.empty());  // the two items that do not sync here are not listed
    EXPECT_EQ(json::parse(*storage::settings_read(b.db, b.v.vault, "personas")), json::parse(R"([{"id":"p1","name":"Pat"}])"));
    EXPECT_EQ(storage::settings_read(b.db, b.v.vault, "ui_theme"), "{\"dark\":true}");
    EXPECT_EQ(storage::settings_read(b.db, b.v.vault, "ovik_account"), std::nullopt);
    const auto roster = sync::roster_load(b.v.vault, b.db);
    ASSERT_EQ(roster.size(), 2u);
    EXPECT_EQ(roster[1].name, "Desk");

    sync::Incoming gone;
    gone.entry = sync::version_tombstone(persona.entry, {}, "d1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 2000);
    EXPECT_EQ(sync::apply_entries(b.ctx, true, {gone}).deleted, 1u);
    EXPECT_EQ(json::parse(*storage::settings_read(b.db, b.v.vault, "personas")), json::array());
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_trash WHERE kind='entry' AND id='personas:p1'"), 1);
}

namespace {

constexpr const char* kLaptop = "d1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kDesk = "d2bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr const char* kFresh = "d3cccccccccccccccccccccccccccccc";
constexpr const char* kGone = "d5eeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
constexpr const char* kOutsider = "d0ffffffffffffffffffffffffffffff";  // wins every tie-break here

sync::Member member_of(const std::string& device, char key, bool removed = false) {
    return sync::Member{device, std::string(64, key), std::nullopt, "device", 1000, removed, std::nullopt};
}

// `member`'s record as written by `writer`.
sync::Incoming device_record(const sync::Member& member, const std::string& writer) {
    sync::Incoming in;
    in.body = json::parse(sync::member_json(member).dump());
    in.entry = sync::entry_first("device", member.device, sync::sync_item_body_key("device", in.body), 1000, writer,
                                 std::nullopt);
    return in;
}

// Desk, in a group of Laptop and Desk that took the device kGone out.
SyncDevice& desk_in_group(SyncDevice& desk) {
    sync::roster_replace(desk.v.vault, desk.db, {member_of(kLaptop, 'a'), member_of(kDesk, 'b'), member_of(kGone, 'e', true)});
    return desk;
}

const sync::Member* listed(const std::vector<sync::Member>& roster, const std::string& device) {
    for (const auto& m : roster)
        if (m.device == device) return &m;
    return nullptr;
}

}  // namespace

// Another device's record of a member stands here when it keeps a member as listed or takes
// one out, or when a member let the device in; a device that names itself, or a removed device
// that names anyone, lets nobody in.
TEST(Apply, ADeviceRecordEntersTheRosterOnlyLetInByAMember) {
    struct Case {
        const char* what;
        sync::Member member;
        const char* writer;
        bool taken;
    };
    const Case cases[] = {
        {"a member lets a new device in", member_of(kFresh, 'c'), kLaptop, true},
        {"a new device names itself", member_of(kFresh, 'c'), kFresh, false},
        {"a removed device names a new one", member_of(kFresh, 'c'), kGone, false},
        {"a removed device names itself again", member_of(kGone, 'e'), kGone, false},
        {"a member lets a removed device in again", member_of(kGone, 'e'), kLaptop, true},
        {"a member renames itself", [] { auto m = member_of(kLaptop, 'a'); m.name = "Laptop"; return m; }(), kLaptop, true},
        {"a member gives itself another key", member_of(kLaptop, '9'), kLaptop, false},
        {"a device not listed takes a member out", member_of(kLaptop, 'a', true), kOutsider, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SyncDevice desk{kDesk};
        desk_in_group(desk);
        const auto record = device_record(c.member, c.writer);
        const auto out = sync::apply_entries(desk.ctx, true, {record});
        const auto roster = sync::roster_load(desk.v.vault, desk.db);
        const auto* here = listed(roster, c.member.device);
        if (c.taken) {
            EXPECT_EQ(out.skipped, std::vector<std::string>{});
            ASSERT_TRUE(here);
            EXPECT_EQ(*here, c.member);
        } else {
            EXPECT_EQ(out.skipped, std::vector<std::string>{"device " + c.member.device + ": " + sync::kNotLetInText});
            EXPECT_TRUE(!here || !(*here == c.member));
            const auto row = desk.row("device", c.member.device);
            EXPECT_TRUE(!row || !sync::entry_equal(*row, record.entry));
        }
    }
    // Who let a device in is kept beside the roster.
    SyncDevice desk{kDesk};
    desk_in_group(desk);
    sync::apply_entries(desk.ctx, true, {device_record(member_of(kFresh, 'c'), kLaptop)});
    EXPECT_EQ(sync::admitted_by(desk.db, kFresh), kLaptop);
}

// A device this one let in through the lobby names itself in its first note: that record stands
// here on the approval's word, once, and goes on as this device's own version, which the other
// members take as let in by a member.
TEST(Apply, ALobbyApprovalLetsInTheDeviceThatNamesItselfOnce) {
    SyncDevice desk{kDesk};
    desk_in_group(desk);
    const std::int64_t now = sync::sync_now_ms();
    const std::string other = "d4dddddddddddddddddddddddddddddd";
    sync::lobby_admission_add(desk.db, "rid-0", other, now - sync::kLobbyAdmissionMs);  // waited too long: dropped
    sync::lobby_admission_add(desk.db, "rid-1", kFresh, now);
    const auto joined = device_record(member_of(kFresh, 'c'), kFresh);
    EXPECT_EQ(sync::apply_entries(desk.ctx, true, {joined}).skipped, std::vector<std::string>{});
    ASSERT_TRUE(listed(sync::roster_load(desk.v.vault, desk.db), kFresh));
    const auto row = desk.row("device", kFresh);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->device, kDesk);
    EXPECT_EQ(row->hash, joined.entry.hash);
    EXPECT_FALSE(sync::sync_state_fetch(desk.db, std::string("chg\tdevice\t") + kFresh));  // announced as a change here
    EXPECT_EQ(sync::admitted_by(desk.db, kFresh), kDesk);
    // The approval is used up, and the lapsed one lets nobody in.
    EXPECT_FALSE(sync::lobby_admission_take(desk.db, kFresh, now));
    const auto another = device_record(member_of(other, 'd'), other);
    EXPECT_EQ(sync::apply_entries(desk.ctx, true, {another}).skipped.size(), 1u);

    // Laptop takes Desk's version; the joined device's own one then only joins the ledger.
    SyncDevice laptop{kLaptop};
    desk_in_group(laptop);
    sync::Incoming vouched;
    vouched.entry = *row;
    vouched.body = joined.body;
    EXPECT_EQ(sync::apply_entries(laptop.ctx, true, {vouched}).skipped, std::vector<std::string>{});
    EXPECT_TRUE(listed(sync::roster_load(laptop.v.vault, laptop.db), kFresh));
    EXPECT_EQ(sync::apply_entries(laptop.ctx, true, {joined}).skipped, std::vector<std::string>{});
    EXPECT_EQ(laptop.row("device", kFresh)->device, kDesk);
}

// An approval waits for the device whose request it answered: no other device's own record uses
// it up, whether a device taken out names itself again, a member gives itself another key, or
// another new device names itself; the asking device is still let in after them.
TEST(Apply, ALobbyApprovalWaitsForTheDeviceThatAskedWhateverElseNamesItself) {
    const std::string other = "d4dddddddddddddddddddddddddddddd";
    const sync::Member others[] = {member_of(kGone, 'e'), member_of(kLaptop, '9'), member_of(other, 'd')};
    SyncDevice desk{kDesk};
    desk_in_group(desk);
    sync::lobby_admission_add(desk.db, "rid-1", kFresh, sync::sync_now_ms());
    for (const auto& m : others) {
        SCOPED_TRACE(m.device);
        EXPECT_EQ(sync::apply_entries(desk.ctx, true, {device_record(m, m.device)}).skipped,
                  std::vector<std::string>{"device " + m.device + ": " + sync::kNotLetInText});
    }
    const auto roster = sync::roster_load(desk.v.vault, desk.db);
    EXPECT_TRUE(listed(roster, kGone)->removed);
    EXPECT_EQ(listed(roster, kLaptop)->public_key, std::string(64, 'a'));
    EXPECT_FALSE(listed(roster, other));
    EXPECT_EQ(sync::apply_entries(desk.ctx, true, {device_record(member_of(kFresh, 'c'), kFresh)}).skipped,
              std::vector<std::string>{});
    EXPECT_EQ(sync::admitted_by(desk.db, kFresh), kDesk);
}

// An edit conflict whose stored version is written again elsewhere (a version made from the
// winner that holds the losing content) leaves nothing to choose: it goes, and nothing goes to
// the trash, since its version still stands beside the one of the same content.
TEST_F(TwoDevices, AConflictWhoseLosingVersionIsWrittenAgainGoes) {
    save_card(a, "c1", "Bea");
    save_card(b, "c1", "Cid");
    a.scan();
    b.scan();
    b.apply(a.batch());
    ASSERT_EQ(name_of(b, "c1"), "Bea");
    const auto open = sync::conflict_rows_read(b.db, std::nullopt);
    ASSERT_EQ(open.size(), 1u);
    ASSERT_TRUE(open[0].mine);

    sync::Incoming again;
    again.body = open[0].body;
    again.entry = sync::version_next(*a.row("card", "c1"), {}, sync::sync_item_body_key("card", again.body), false, 5000, a.id,
                                   std::nullopt);
    b.apply({again});
    EXPECT_EQ(name_of(b, "c1"), "Cid");
    EXPECT_TRUE(sync::conflict_rows_read(b.db, std::nullopt).empty());
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_conflicts"), 0);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_trash"), 0);
}

TEST_F(TwoDevices, ADeletedChatTakesItsMemoryAndPreviewAlongAndADeletedSettingStays) {
    save_chat(a, "v1", {"m1"});
    a.scan();
    b.apply(a.batch());
    ASSERT_TRUE(b.body("vode", "v1"));
    b.exec("INSERT INTO vec_chunks (vode_id, key, blob) VALUES ('v1', 'k', 'b')");
    b.exec("INSERT OR REPLACE INTO vode_preview (vode_id, at, preview) VALUES ('v1', 1, 'p')");
    sync::Incoming gone;
    gone.entry = sync::version_tombstone(*a.row("vode", "v1"), {}, a.id, 5000);
    EXPECT_EQ(b.apply({gone}).deleted, 1u);
    EXPECT_FALSE(b.body("vode", "v1"));
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM vec_chunks WHERE vode_id='v1'"), 0);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM vode_preview WHERE vode_id='v1'"), 0);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_trash WHERE kind='vode' AND id='v1'"), 1);

    sync::Incoming theme;
    theme.body = "{\"dark\":true}";
    theme.entry = sync::entry_first("setting", "ui_theme", sync::sync_item_body_key("setting", theme.body), 1000, a.id, std::nullopt);
    sync::apply_entries(b.ctx, true, {theme});
    sync::Incoming unset;
    unset.entry = sync::version_tombstone(theme.entry, {}, a.id, 2000);
    EXPECT_EQ(sync::apply_entries(b.ctx, true, {unset}).deleted, 1u);
    EXPECT_EQ(storage::settings_read(b.db, b.v.vault, "ui_theme"), "{\"dark\":true}");
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_trash WHERE kind='setting' AND id='ui_theme'"), 1);
}


// A short chat is committed straight into the library, a long one (past the batch size that
// takes the staging folder) through that folder: both land whole and leave no folder behind.
TEST_F(TwoDevices, AShortAndALongChatLandWholeAndLeaveNoStagingFolder) {
    // Text that does not pack small, so the long chat's batch stays long however it is stored.
    std::uint32_t seed = 12345;
    std::vector<std::string> lines(96, std::string(64 * 1024, ' '));
    for (auto& line : lines)
        for (auto& c : line) c = static_cast<char>('a' + ((seed = seed * 1664525u + 1013904223u) >> 16) % 26);
    save_chat(a, "short", {"hello"});
    save_chat(a, "long", lines);  // about 6 MiB
    a.scan();
    for (const char* id : {"short", "long"}) {
        std::vector<sync::Incoming> one;
        for (auto& in : a.batch())
            if (in.entry.id == id) one.push_back(std::move(in));
        ASSERT_EQ(one.size(), 1u) << id;
        const auto out = b.apply(one);
        EXPECT_EQ(out.skipped, std::vector<std::string>{}) << id;
        EXPECT_EQ(out.written, 1u) << id;
        const auto here = b.body("vode", id), there = a.body("vode", id);
        ASSERT_TRUE(here && there) << id;
        EXPECT_EQ(*here, *there) << id;
        EXPECT_EQ(b.row("vode", id)->hash, a.row("vode", id)->hash) << id;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(b.v.dir.path()) / ".restore-staging")) << id;
    }
}

namespace {

// The next renames of files into place, or flushes, fail, as on a full disk.
std::atomic<int> apply_steps_to_fail{0};
std::atomic<const char*> apply_step_failing{"rename"};

void apply_step_fails(const char* step) {
    if (std::string_view(step) != apply_step_failing.load() || apply_steps_to_fail <= 0) return;
    --apply_steps_to_fail;
    throw Error("No space left on device");
}

struct ApplyStepsFail {
    ApplyStepsFail(const char* step, int n) {
        apply_step_failing = step;
        apply_steps_to_fail = n;
        core::durable_steps_observe(apply_step_fails);
    }
    ~ApplyStepsFail() {
        core::durable_steps_observe(nullptr);
        apply_steps_to_fail = 0;
    }
    ApplyStepsFail(const ApplyStepsFail&) = delete;
    ApplyStepsFail& operator=(const ApplyStepsFail&) = delete;
};

}  // namespace

// The batch's rows are committed, then its card file cannot be written: once (written again
// before the apply lets go), or until the disk has room again; or it is written and its flush
// fails once, which keeps the record (a flush tried again can pass with the data lost). A scan
// then records nothing of the card, and a save of it here afterwards stands through the next
// settling, here and, pushed, on the other device.
TEST(Apply, ASaveAfterABatchsFileFailedToWriteStandsThroughTheSettling) {
    const struct {
        const char* step;
        int failures;
        int records_left;
    } cases[] = {{"rename", 1, 0}, {"rename", 1000, 1}, {"fsync", 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.failures));
        // b is the device whose versions win a tie: the one the write fails on.
        SyncDevice a{"d2bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"};
        SyncDevice b{"d1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
        save_card(a, "c1", "Ann");
        a.scan();
        ASSERT_EQ(b.apply(a.batch()).skipped, std::vector<std::string>{});
        save_card(a, "c1", "Bea");
        a.scan();
        const auto batch = a.batch();
        {
            const ApplyStepsFail disk(c.step, c.failures);
            EXPECT_EQ(test::error_of([&] { b.apply(batch); }), "No space left on device");
        }
        EXPECT_EQ(b.count("SELECT COUNT(*) FROM restore_writes"), c.records_left);
        if (c.records_left == 0) {
            EXPECT_EQ(name_of(b, "c1"), "Bea");  // the file holds what its committed row says
        }
        // The batch's entry was recorded with its rows; a file still owed is no change made here.
        b.scan();
        EXPECT_EQ(b.row("card", "c1"), a.row("card", "c1"));

        save_card(b, "c1", "Cid");
        b.scan();
        EXPECT_TRUE(library::restore_recover(b.v.dir.path(), *b.db.lock()));
        EXPECT_EQ(name_of(b, "c1"), "Cid");
        b.scan();
        a.apply(b.batch());
        EXPECT_EQ(name_of(a, "c1"), "Cid");
    }
}

// A chat's direct batch commits its rows and then cannot write its file (the disk stays full),
// so the file's bytes stay owed; a newer version of that chat then arrives in a batch large
// enough for the staging folder. That version stands through the settlings after it, here and,
// pushed back, on the other device.
TEST(Apply, AStagedBatchAfterAFailedDirectOneStandsThroughTheSettling) {
    SyncDevice a{"d1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
    SyncDevice b{"d2bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"};
    save_card(a, "c1", "Ann");
    save_chat(a, "x", {"one"});
    a.scan();
    ASSERT_EQ(b.apply(a.batch()).skipped, std::vector<std::string>{});
    save_chat(a, "x", {"one", "two"});
    a.scan();
    {
        const ApplyStepsFail disk("rename", 1000);
        EXPECT_EQ(test::error_of([&] { b.apply(a.batch()); }), "No space left on device");
    }
    ASSERT_EQ(b.count("SELECT COUNT(*) FROM restore_writes"), 1);

    std::uint32_t seed = 777;
    std::vector<std::string> lines(96, std::string(64 * 1024, ' '));
    for (auto& line : lines)
        for (auto& c : line) c = static_cast<char>('a' + ((seed = seed * 1664525u + 1013904223u) >> 16) % 26);
    save_chat(a, "x", lines);  // about 6 MiB: the staged road
    a.scan();
    EXPECT_EQ(b.apply(a.batch()).skipped, std::vector<std::string>{});
    EXPECT_TRUE(library::restore_recover(b.v.dir.path(), *b.db.lock()));
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM restore_writes"), 0);
    EXPECT_TRUE(b.body("vode", "x") == a.body("vode", "x"));  // 6 MiB: not printed
    EXPECT_EQ(b.row("vode", "x")->hash, a.row("vode", "x")->hash);

    b.scan();
    EXPECT_EQ(b.row("vode", "x")->hash, a.row("vode", "x")->hash);
    const auto back = a.apply(b.batch());
    EXPECT_EQ(back.conflicts, 0u);
    EXPECT_EQ(a.body("vode", "x")->at("messages").size(), lines.size());
}

namespace {

// The child that applies a batch is killed just before its durable step number `kill_before`
// (file writes, flushes, renames and database commits, counted from 1).
std::atomic<int> kill_before{0};
std::atomic<int> steps_seen{0};

void kill_at_step(const char*) {
    if (++steps_seen == kill_before) ::kill(::getpid(), SIGKILL);
}

}  // namespace

// A batch of a card and a chat edited, a card deleted, a card's picture replaced, and a list
// entry, a roster member and a conflict's settlement, applied by a child killed before each
// durable step of the apply in turn until one run finishes. At the next start a scan records
// none of them as a change made here, the arrived versions are the sender's (or, when the batch
// did not land, it comes again), the deleted card and the replaced picture are in the trash
// once, the old picture is whole until its replacement lands and gone after, and a save of the
// card made then stands on both devices with no conflict, though the sender's versions win a
// tie. The same when the batch writes its files into the spares an earlier batch left (the
// parameter).
class ApplyKilled : public ::testing::TestWithParam<bool> {};

TEST_P(ApplyKilled, AtAnyStepOfABatchLeavesTheArrivedVersionsTheSenders) {
    const bool spares = GetParam();
    bool finished = false;
    for (int n = 1; !finished; ++n) {
        ASSERT_LT(n, 200);
        SCOPED_TRACE("killed before step " + std::to_string(n));
        SyncDevice a{"d1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
        SyncDevice b{"d2bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"};
        save_card(a, "c1", "Ann");
        save_card(a, "c2", "Dee");
        save_card(a, "c3", "Art");
        save_chat(a, "v1", {"hello"});
        // c3's picture, on both devices as picture sync leaves it.
        const auto picture = [](SyncDevice& d, const std::string& bytes) {
            const std::string path = sync::art_path(d.ctx, "c3");
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            core::write_atomic(path, bytes);
            d.exec("UPDATE cards SET image='image/png' WHERE id='c3'");
        };
        picture(a, "old picture");
        a.scan();
        ASSERT_EQ(b.apply(a.batch()).skipped, std::vector<std::string>{});
        picture(b, "old picture");
        const std::string b_picture = sync::art_path(b.ctx, "c3");
        picture(a, "new picture");
        save_card(a, "c1", "Bea");
        save_chat(a, "v1", {"hello", "there"});
        library::card_delete(a.images, a.v.vault, a.db, "c2", false);
        sync::ledger_touch(a.ctx, a.id, "card", "c2");
        a.scan();
        ASSERT_TRUE(a.row("card", "c2")->deleted);
        auto batch = a.batch();
        const auto sent = [&a](const std::string& kind, const std::string& id, const json& body) {
            sync::Incoming in;
            in.entry = sync::entry_first(kind, id, sync::sync_item_body_key(kind, body), 1000, a.id, std::nullopt);
            in.body = body;
            return in;
        };
        sync::roster_replace(b.v.vault, b.db,
                             {sync::Member{a.id, std::string(64, 'a'), std::nullopt, "Desk", 1000, false, std::nullopt}});
        sync::Member member;
        member.device = "d3cccccccccccccccccccccccccccccc";
        member.public_key = std::string(64, 'c');
        member.name = "Lap";
        batch.push_back(sent("entry", "personas:p1", {{"id", "p1"}, {"name", "Pat"}}));
        batch.push_back(sent("device", member.device, json::parse(sync::member_json(member).dump())));
        batch.push_back(sent("resolution", "k1", {{"id", "k1"}, {"choice", "mine"}, {"at", 5}}));
        const auto row_is_sent = [&b](const sync::Incoming& in) {
            const auto row = b.row(in.entry.kind, in.entry.id);
            return row && sync::entry_equal(*row, in.entry);
        };

        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            core::durable_steps_observe(kill_at_step);
            try {
                // A connection of its own, whose commits are counted; the parent's is left alone.
                (void)b.db.swap(db::open_database(b.v.db_path(), b.v.vault, [] {})).release();
                if (spares) backup::spare_files_make({b.v.dir.path() + "/blobs"});
                steps_seen = 0;
                kill_before = n;
                sync::apply_entries(b.ctx, true, batch);
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        finished = WIFEXITED(status);
        if (finished) {
            ASSERT_EQ(WEXITSTATUS(status), 0);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        }

        // The next start settles what the batch still owed; its scan finds no change made here.
        b.db.swap(library::open_database(b.v.db_path(), b.v.vault, [] {}));
        {
            auto hold = b.lock.exclusive();
            sync::ledger_scan_held(b.ctx, {"card", "vode", "entry", "device", "resolution", "art"});
        }
        bool landed = true;
        for (const auto& in : batch) {
            const auto row = b.row(in.entry.kind, in.entry.id);
            EXPECT_TRUE(!row || row->device != b.id) << in.entry.kind << " " << in.entry.id;
            landed = landed && row_is_sent(in);
        }
        const auto art_trashed = [&b] { return b.count("SELECT COUNT(*) FROM sync_trash WHERE kind='art' AND id='c3'"); };
        const auto art_in = std::find_if(batch.begin(), batch.end(), [](const sync::Incoming& in) { return in.entry.kind == "art"; });
        ASSERT_NE(art_in, batch.end());
        if (row_is_sent(*art_in)) {
            EXPECT_FALSE(std::filesystem::exists(b_picture));
            EXPECT_EQ(b.count("SELECT COUNT(*) FROM cards WHERE id='c3' AND image IS NULL"), 1);
            EXPECT_EQ(art_trashed(), 1);
        } else {
            std::ifstream in(b_picture, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old picture");
            EXPECT_EQ(b.count("SELECT COUNT(*) FROM cards WHERE id='c3' AND image='image/png'"), 1);
            EXPECT_EQ(art_trashed(), 0);
        }
        if (!landed) {
            ASSERT_EQ(sync::apply_entries(b.ctx, true, batch).skipped, std::vector<std::string>{});
        }
        for (const auto& in : batch) EXPECT_TRUE(row_is_sent(in)) << in.entry.kind << " " << in.entry.id;
        EXPECT_EQ(name_of(b, "c1"), "Bea");
        EXPECT_FALSE(b.body("card", "c2"));
        EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_trash WHERE kind='card' AND id='c2'"), 1);
        EXPECT_EQ(art_trashed(), 1);
        EXPECT_FALSE(std::filesystem::exists(b_picture));

        save_card(b, "c1", "Cid");
        b.scan();
        EXPECT_EQ(b.row("card", "c2"), a.row("card", "c2"));
        EXPECT_EQ(a.apply(b.batch()).conflicts, 0u);
        EXPECT_EQ(name_of(a, "c1"), "Cid");
        EXPECT_EQ(name_of(b, "c1"), "Cid");
        EXPECT_EQ(a.body("vode", "v1"), b.body("vode", "v1"));
        EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_conflicts WHERE id != 'k1'"), 0);  // k1: the settled one sent
    }
}

INSTANTIATE_TEST_SUITE_P(Apply, ApplyKilled, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "IntoSpares" : "NoSpares"; });

// A synced chat is written in its canonical text, whose numbers are not always the JSON
// library's own form: the stored chat reads back as sent, under the same hash, and a scan of
// the receiving library (reading the file's text) finds nothing new in it.
TEST_F(TwoDevices, AChatWithFloatsAndEscapesLandsAsSentAndScansUnchanged) {
    const json messages = json::array({
        {{"role", "user"}, {"content", "quote \" slash \\ tab \t bell \x07 é ☃"}, {"score", 1e-7}},
        {{"role", "assistant"}, {"content", "big"}, {"score", 1.5e300}, {"n", 100.0}, {"neg", -0.0}},
    });
    storage::vode_save(a.root, a.v.vault, a.db,
                       json{{"id", "floats"}, {"card_id", "c1"}, {"title", "Chat"}, {"messages", messages}}.dump());
    a.scan();
    std::vector<sync::Incoming> one;
    for (auto& in : a.batch())
        if (in.entry.id == "floats") one.push_back(std::move(in));
    ASSERT_EQ(one.size(), 1u);
    const auto out = b.apply(one);
    EXPECT_EQ(out.skipped, std::vector<std::string>{});
    EXPECT_EQ(out.written, 1u);
    const auto here = b.body("vode", "floats");
    ASSERT_TRUE(here);
    EXPECT_EQ(*here, *a.body("vode", "floats"));
    EXPECT_EQ(sync::sync_item_body_key("vode", *here), a.row("vode", "floats")->hash);
    const auto before = b.row("vode", "floats");
    b.scan();
    EXPECT_EQ(b.row("vode", "floats"), before);
}
