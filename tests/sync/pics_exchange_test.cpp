// Picture sync's sending half on a real library: what goes out on each transport, within its
// limits, and what arrives on the other side.
#include <gtest/gtest.h>

#include <fstream>

#include "core/base64.hpp"
#include "fakes/relay.hpp"
#include "media/image_store.hpp"
#include "storage/card_library_fixture.hpp"
#include "storage/settings_store.hpp"
#include "support/http_loop.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_folder.hpp"
#include "sync/group/group_store.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/notes/notes_off.hpp"
#include "sync/pictures/pic_records.hpp"
#include "sync/pictures/pics_exchange.hpp"
#include "sync/relay/relay_mailbox.hpp"
#include "sync/relay/relay_refused.hpp"
#include "sync/transport/folder_mailbox.hpp"

namespace ovik {
namespace {

using Json = nlohmann::json;
constexpr std::int64_t kNow = 1'800'000'000'000;

// The folder's mailbox reporting the relay's record limit, and failing chosen posts.
class LimitedBox final : public sync::SyncTransport {
public:
    // A limit of nullopt reports a transport without a record limit. The limit is only reported:
    // post does not itself refuse a record that is too large.
    LimitedBox(std::filesystem::path dir, std::optional<std::size_t> limit) : box_(std::move(dir)), limit_(limit) {}
    std::string address_box(const vault::Vault& v, const sync::BoxSpec& b) override { return box_.address_box(v, b); }
    std::optional<core::Key> del_key(const vault::Vault& v, const sync::SyncGroupKeys& k) override { return box_.del_key(v, k); }
    void post(const std::string& b, const sync::SyncRecord& r, const std::optional<core::Sha256Digest>& h) override {
        // Counts from 1, so fail_at 0 never fails a post. The refused post throws before anything
        // reaches the folder, and just that one is refused: later posts go through again, which
        // lets a test tell a run that stopped from one that went on.
        if (++posts == fail_at) throw sync::RelayRefused(sync::RelayRefusal::Full);
        box_.post(b, r, h);
    }
    std::vector<sync::SyncRecord> list(const std::string& b) override { return box_.list(b); }
    std::vector<sync::SyncRecord> read_new(const std::string& b) override { return box_.read_new(b); }
    std::optional<std::size_t> record_limit() const override { return limit_; }
    void publish_endpoint(std::string_view e) override { box_.publish_endpoint(e); }
    void take_down(const std::string& b, std::string_view d, std::uint64_t s, const std::optional<core::Key>& k) override {
        ++take_downs;
        box_.take_down(b, d, s, k);
    }
    int posts = 0;
    int fail_at = 0;
    int take_downs = 0;

private:
    sync::FolderMailbox box_;
    std::optional<std::size_t> limit_;
};

struct Device {
    test::CardShelf lib;
    test::TempFolder app;
    sync::DeviceFiles files;
    // Built from files and app, so it must stay declared after both: members are initialised in
    // declaration order.
    sync::DeviceIdentity me = sync::device_file_load(files, app.path(), "/data/library");
    sync::PicsPending pending;
    sync::PicsRequested requested;

    sync::PicsStore store() { return {lib.db, lib.v.vault, lib.images, lib.feed}; }
    // Writes straight into the images folder, past the image store, so the bytes on disk are
    // exactly size copies of fill whatever the encryption setting says.
    void picture(const std::string& key, std::size_t size, char fill = 'p') {
        std::filesystem::create_directories(lib.images_folder());
        std::ofstream(lib.images_folder() + "/" + key + ".img", std::ios::binary) << std::string(size, fill);
    }
};

// a is the device that sends and b its peer. What b holds is set by hand through peer_inventory,
// so b runs no exchange of its own; posted then opens what a left in the box.
struct Exchange : ::testing::Test {
    test::TempFolder shared;
    Device a, b;
    sync::SyncGroupKeys keys;

    Exchange() {
        // Two devices of one library hold its one data key (the database stays keyed as opened).
        b.lib.v.vault.install(a.lib.v.vault.key());
        core::Key secret{};
        secret.fill(5);
        keys = sync::derive_group_key(a.lib.v.vault, secret, std::nullopt);
        const std::vector<sync::Member> roster{{a.me.id, std::string(64, 'a'), {}, "A", 1, false, {}},
                                               {b.me.id, std::string(64, 'b'), {}, "B", 1, false, {}}};
        sync::roster_replace(a.lib.v.vault, a.lib.db, roster);
    }

    // The result tells whether an inventory went out, not whether a picture did. name keys the
    // bookkeeping in a's database, so each transport name has its own uploads, inventory and
    // unfinished posts.
    bool exchange(sync::SyncTransport& box, const std::string& name, std::int64_t now = kNow) {
        const sync::RecordPoster poster{a.lib.v.vault, keys, a.files, a.me, box};
        return sync::sync_pics_exchange(a.store(), poster, name, now, {a.pending, a.requested});
    }
    // What `b` last published, as `a` keeps it.
    void peer_inventory(Json inv, std::uint64_t seq = 1) {
        // Goes through the real reader, so a malformed inventory fails here. ASSERT_TRUE leaves
        // only this helper; the test body carries on with nothing stored.
        auto read = sync::inventory_read(inv.dump());
        ASSERT_TRUE(read) << inv.dump();
        sync::pics_seen_store(a.lib.db, b.me.id, {seq, std::move(*read)});
    }
    // The parts and inventories `a` has in the content box.
    std::vector<Json> posted(sync::SyncTransport& box, const std::string& kind) {
        // Records come back in the order the box lists them, and the tests take back() as the
        // latest inventory.
        std::vector<Json> out;
        for (const auto& r : box.list(box.address_box(a.lib.v.vault, sync::BoxSpec::content(keys)))) {
            if (r.kind != kind) continue;
            const auto plain = sync::sync_record_open(keys, r, kind, r.device, 0);
            out.push_back(Json::parse(std::string(plain.begin(), plain.end())));
        }
        return out;
    }
    // Looks at part 0 alone, so a picture in several parts is named once, while one uploaded twice
    // would be named twice.
    std::vector<std::string> sent_names(LimitedBox& box) {
        std::vector<std::string> out;
        for (const auto& p : posted(box, "pic"))
            if (p["i"] == 0) out.push_back(p["name"]);
        return out;
    }
};

TEST_F(Exchange, TheTransportsLimitsDecideWhatTravels) {
    storage::settings_write(a.lib.db, a.lib.v.vault, "images_encrypted", "false");
    a.picture("asset_big", 9'000'000);
    // Empty names mean the peer holds nothing, so any picture of a is one it lacks. Without a peer
    // inventory nothing would be sent at all.
    peer_inventory({{"v", 1}, {"at", 0}, {"names", Json::array()}});

    LimitedBox relay(shared / "relay", 1'048'576);
    EXPECT_TRUE(exchange(relay, "relay"));  // the inventory goes out, the picture does not
    EXPECT_TRUE(sent_names(relay).empty());

    LimitedBox folder(shared / "folder", std::nullopt);
    exchange(folder, "folder");
    std::vector<std::size_t> sizes;
    for (const auto& p : posted(folder, "pic")) sizes.push_back(core::base64_decode(p["b64"].get<std::string>())->size());
    std::sort(sizes.rbegin(), sizes.rend());
    // Parts are bounded even where the transport reports no limit: 6'288'384 bytes make 8'384'512
    // base64 characters, 4'096 short of 8 MiB, and the remaining 9'000'000 - 6'288'384 = 2'711'616
    // bytes form the second part.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{6'288'384, 2'711'616}));

    // Asked for only where it fits: b holds a 9 MB picture a lacks.
    peer_inventory({{"v", 1}, {"at", 0}, {"names", Json::array({Json::array({"asset_theirs", 9'000'000})})}}, 2);
    exchange(relay, "relay", kNow + 1);
    EXPECT_TRUE(posted(relay, "pics").back()["want"].empty());
    exchange(folder, "folder", kNow + 1);
    // The first folder inventory had an empty want list. A changed want list sends a new inventory
    // at once, although only one millisecond has passed and no refresh is due.
    EXPECT_EQ(posted(folder, "pics").back()["want"], Json::array({"asset_theirs"}));
}

TEST_F(Exchange, TheBudgetSkipsWhatDoesNotFitAndSmallerOnesStillGo) {
    a.picture("asset_1", 2'000'000);
    a.picture("asset_2", 1'500'000);
    a.picture("asset_3", 100);  // the peer has it already
    // An upload one second old still counts against the budget. With its 15'000'000 bytes, asset_2
    // brings the total to 16'500'000, which is allowed; another 2'000'000 for asset_1 would make
    // 18'500'000, which is not.
    sync::pics_ups_store(a.lib.db, "relay", {{"asset_old", {900}, kNow - 1000, 15'000'000}});
    peer_inventory({{"v", 1}, {"at", 0}, {"names", Json::array({Json::array({"asset_3", 100})})}, {"want", {"asset_2", "asset_2"}}});
    LimitedBox relay(shared / "relay", 1'048'576);
    exchange(relay, "relay");
    EXPECT_EQ(sent_names(relay), std::vector<std::string>{"asset_2"});  // wanted twice, sent once
    const auto ups = sync::pics_ups_load(a.lib.db, "relay");
    ASSERT_EQ(ups.size(), 2u);
    EXPECT_EQ(ups[1].bytes, 1'500'000u);
}

TEST_F(Exchange, WithoutAPeerInventoryNothingIsSentAndOldUploadsGo) {
    a.picture("asset_1", 10);
    // An upload exactly kPicsRefreshMs old is kept, one a millisecond older is dropped.
    sync::pics_ups_store(a.lib.db, "folder",
                         {{"asset_x", {1}, kNow - sync::kPicsRefreshMs, 5}, {"asset_y", {2}, kNow - sync::kPicsRefreshMs - 1, 5}});
    LimitedBox folder(shared / "f", std::nullopt);
    exchange(folder, "folder");
    EXPECT_TRUE(sent_names(folder).empty());
    const auto ups = sync::pics_ups_load(a.lib.db, "folder");
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].name, "asset_x");
    EXPECT_TRUE(posted(folder, "pics").back()["want"].empty());
}

TEST_F(Exchange, WantsPutAskedAndCardPicturesFirstAndPendingGetsAll) {
    a.lib.save(test::card("c1", "One"));
    // Gives the card a picture type while a has no file for c1, so c1 ranks as a card picture that
    // is lacking.
    a.lib.exec("UPDATE cards SET image='image/png' WHERE id='c1'");
    Json names = Json::array();
    for (int i = 0; i < 70; ++i) names.push_back(Json::array({"asset_" + std::to_string(100 + i), 10}));
    names.push_back(Json::array({"c1", 10}));
    names.push_back(Json::array({"asset_asked", 10}));
    peer_inventory({{"v", 1}, {"at", 0}, {"names", names}});
    a.requested.note_missing("asset_asked");
    LimitedBox folder(shared / "f", std::nullopt);
    exchange(folder, "folder");
    const auto want = posted(folder, "pics").back()["want"];
    // 70 + 1 + 1 = 72 pictures are missing, but a want list holds at most 64: the asked one, then
    // the card's, then 62 of the others. The pending register still counts all 72.
    ASSERT_EQ(want.size(), 64u);
    EXPECT_EQ(want[0], "asset_asked");
    EXPECT_EQ(want[1], "c1");
    EXPECT_EQ(want[2], "asset_100");
    EXPECT_EQ(a.pending.progress(a.lib.db), (std::pair<std::uint64_t, std::uint64_t>{72, 0}));
}

TEST_F(Exchange, AFullRelayMidPictureTakesItsPartsDownAndTheInventoryStillGoes) {
    // 783'360 bytes become 1'044'480 base64 characters, 4'096 under the record limit, so this size
    // makes five full parts.
    a.picture("asset_a", 783'360 * 5);
    a.picture("asset_b", 10);
    peer_inventory({{"v", 1}, {"at", 0}, {"names", Json::array()}});
    LimitedBox relay(shared / "r", 1'048'576);
    relay.fail_at = 3;
    exchange(relay, "relay");
    // asset_b would fit in a single post and later posts are accepted again, so its absence shows
    // that a full relay ends the sending of pictures for this run.
    EXPECT_TRUE(sent_names(relay).empty());
    EXPECT_TRUE(posted(relay, "pic").empty());
    EXPECT_TRUE(sync::pics_ups_load(a.lib.db, "relay").empty());
    EXPECT_EQ(posted(relay, "pics").size(), 1u);
}

TEST_F(Exchange, PartsAStoppedRunPostedButNeverRecordedAreTakenDown) {
    LimitedBox folder(shared / "f", std::nullopt);
    const auto box = folder.address_box(a.lib.v.vault, sync::BoxSpec::content(keys));
    for (const std::uint64_t seq : {98, 99}) {
        // Parts 0 and 1 of an upload of two: gen is 98, the first part's seq, and seq - 98 gives
        // the index.
        const auto part = sync::pic_part_write({1, "asset_z", 98, seq - 98, 2, "eA==", std::nullopt, std::nullopt});
        folder.post(box, sync::sync_record_seal(keys, a.me.id, seq, 0, "pic", core::as_bytes(part)), std::nullopt);
    }
    // The note a run leaves of the box and the seqs it is posting. Seqs in it that belong to no
    // stored upload are leftovers; here that is 99 alone.
    sync::sync_state_set(a.lib.db, "picsposting:folder", Json{{"box", box}, {"seqs", {98, 99}}}.dump());
    sync::pics_ups_store(a.lib.db, "folder", {{"asset_y", {98}, kNow, 5}});  // 98 is an upload's: it stays
    exchange(folder, "folder");
    EXPECT_EQ(posted(folder, "pic").size(), 1u);
    EXPECT_FALSE(sync::sync_state_fetch(a.lib.db, "picsposting:folder"));
}

TEST_F(Exchange, AnUnchangedInventoryIsRefreshedAfterTwoDays) {
    a.picture("asset_1", 10);
    LimitedBox folder(shared / "f", std::nullopt);
    EXPECT_TRUE(exchange(folder, "folder"));
    // At exactly kPicsRefreshMs the inventory still counts as fresh; a refresh needs one more
    // millisecond.
    EXPECT_FALSE(exchange(folder, "folder", kNow + sync::kPicsRefreshMs));
    EXPECT_EQ(posted(folder, "pics").size(), 1u);
    EXPECT_TRUE(exchange(folder, "folder", kNow + sync::kPicsRefreshMs + 1));
    EXPECT_EQ(posted(folder, "pics").size(), 1u);  // the old one taken down after the new one
    EXPECT_EQ(sync::pics_mine_load(a.lib.db, "folder")->at, kNow + sync::kPicsRefreshMs + 1);
}

TEST_F(Exchange, TheInventoryIsCutToItsLimit) {
    for (int i = 0; i < 10; ++i) a.picture("asset_" + std::to_string(i), 10);
    sync::Inventory inv;
    inv.at = kNow;
    for (int i = 0; i < 10; ++i) inv.names.emplace_back("asset_" + std::to_string(i), 10);
    const std::size_t exact = sync::inventory_write(inv).size();
    for (const auto& [limit, names] : {std::pair{exact, 10u}, {exact - 1, 9u}}) {
        test::TempFolder dir;
        // Chosen so that the inventory's share, half of what is left after 8'192, comes to limit.
        // At exact all ten names fit; with one character less an entry such as ["asset_9",10] goes
        // with its comma, 15 characters, leaving nine.
        LimitedBox box(dir.path(), 8192 + 2 * limit);
        // The new box starts empty, so what a remembers of its last inventory under this name must
        // go too.
        sync::sync_state_delete(a.lib.db, sync::pics_mine_key("t"));
        exchange(box, "t");
        EXPECT_EQ(posted(box, "pics").back()["names"].size(), names) << limit;
    }
}

TEST_F(Exchange, WhatOneDeviceSendsTheOtherWrites) {
    a.picture("asset_gift", 1'000);
    // A picture of no bytes still needs one part, or the other device would have nothing to write
    // it from.
    a.picture("asset_empty", 0);
    peer_inventory({{"v", 1}, {"at", 0}, {"names", Json::array()}});
    LimitedBox relay(shared / "r", 1'048'576);
    exchange(relay, "relay");
    // Index 1 holds one seq per upload, so both pictures stand there. b has posted nothing, so its
    // section is seq 0 and an empty list.
    EXPECT_EQ(sync::sync_pics_note_section(a.lib.db, "relay")[1].size(), 2u);
    EXPECT_EQ(sync::sync_pics_note_section(b.lib.db, "relay").dump(), "[0,[]]");

    // b passes its own id, so it skips its own records and takes in a's. The guard here just runs
    // each write.
    const auto got = sync::sync_pics_apply_parts(b.store(), keys, b.me.id, relay, b.pending, [](const auto& op) { op(); });
    EXPECT_EQ(got.changes.size(), 2u);
    EXPECT_EQ(media::image_read(b.lib.images, b.lib.v.vault, "asset_gift")->size(), 1'000u);
    EXPECT_EQ(media::image_read(b.lib.images, b.lib.v.vault, "asset_empty")->size(), 0u);

    // Counts the records taken down: one part for each of the two pictures and one inventory.
    EXPECT_EQ(sync::sync_pics_withdraw(a.lib.db, {a.lib.v.vault, keys, a.files, a.me, relay}, "relay"), 3u);
    EXPECT_TRUE(posted(relay, "pic").empty());
    EXPECT_TRUE(posted(relay, "pics").empty());
}

TEST_F(Exchange, TurningSyncOffTakesThePicturesDownOnEachTransport) {
    a.picture("asset_gift", 1'000);
    peer_inventory({{"v", 1}, {"at", 0}, {"names", Json::array()}});
    // Turns sync off on one transport after checking what stood there: the pictures' records
    // go and so does their bookkeeping.
    auto off = [&](sync::SyncTransport& box, const std::string& name, std::size_t parts) {
        ASSERT_EQ(posted(box, "pic").size(), parts) << name;
        ASSERT_EQ(posted(box, "pics").size(), 1u) << name;
        sync::sync_off_take_down({a.lib.v.vault, keys, a.files, a.me, box}, a.lib.db, name);
        EXPECT_TRUE(posted(box, "pic").empty()) << name;
        EXPECT_TRUE(posted(box, "pics").empty()) << name;
        for (const std::string key : {"mypics:", "picsup:", "picsposting:"})
            EXPECT_EQ(sync::sync_state_fetch(a.lib.db, key + name), std::nullopt) << key << name;
    };

    LimitedBox folder(shared / "folder", std::nullopt);
    // Must run before the stray part is added: an exchange clears such leftovers itself, and the
    // part has to be there still when sync is turned off.
    exchange(folder, "folder");
    // A send that stopped halfway left a part it never recorded as an upload.
    const auto content = folder.address_box(a.lib.v.vault, sync::BoxSpec::content(keys));
    const auto part = sync::pic_part_write({1, "asset_z", 98, 0, 1, "eA==", std::nullopt, std::nullopt});
    folder.post(content, sync::sync_record_seal(keys, a.me.id, 98, 0, "pic", core::as_bytes(part)), std::nullopt);
    sync::sync_state_set(a.lib.db, "picsposting:folder", Json{{"box", content}, {"seqs", {98}}}.dump());
    off(folder, "folder", 2);
    std::size_t files = 0;
    // Adds 1 for a file and 0 for a folder, so emptied folders may remain but no record of any
    // kind.
    for (const auto& e : std::filesystem::recursive_directory_iterator(shared / "folder")) files += e.is_regular_file();
    EXPECT_EQ(files, 0u);

    fakes::FakeRelay relay;
    test::ManualClock clock;
    sync::RelaySlowDown window{clock};
    std::string base = relay.base();
    base.replace(0, 2, "http");  // ws://127.0.0.1:PORT -> http://127.0.0.1:PORT
    // The client gets a pointer to window, so window must outlive the mailbox. Declaring it
    // earlier ensures that, as locals are destroyed in reverse order.
    sync::RelayMailbox mailbox(sync::RelayClient{&test::shared_http_loop().http, base, "access-token", &window}, a.lib.db);
    exchange(mailbox, "relay");
    off(mailbox, "relay", 1);
    EXPECT_TRUE(relay.sync().frames(mailbox.address_box(a.lib.v.vault, sync::BoxSpec::content(keys))).empty());
    // Besides the frames, the relay's used figure for a's id must be back to zero.
    EXPECT_EQ(relay.sync().used(a.me.id), 0u);
}

}  // namespace
}  // namespace ovik
