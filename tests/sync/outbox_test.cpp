// The outbox on a real folder box shared by copies of one library: which entries a pass keeps
// by their purpose, renewal at 25 days by a clock the test moves, the pass per transport, the
// withdrawals, and the stored forms it reads.
#include <gtest/gtest.h>

#include "core/hex.hpp"
#include "core/random.hpp"
#include "support/error_of.hpp"
#include "sync/control/outbox.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/membership.hpp"
#include "mail_device_fixture.hpp"

using namespace ovik;
using ovik::test::MailDevice;

namespace {

// The three devices share one library key and one folder, so each reads what the others post. The
// folder and the key are declared first because members are built in declaration order and the
// devices take both.
struct OutboxGroup {
    test::TempFolder shared;
    vault::Key library = test::random_key();
    MailDevice a{library, shared.path()};
    MailDevice b{library, shared.path()};
    MailDevice c{library, shared.path()};
};

// The tests only address group boxes with these keys; none is stored as a device's own group key.
core::Key random_group_key() {
    core::Key k{};
    core::random_bytes(k);
    return k;
}

// Where the entry's copy lies in the folder.
std::filesystem::path copy_path(MailDevice& d, const sync::Kept& e) {
    std::string box = sync::join_folder_box(d.vault);
    // An entry with an epoch lies in the group box named by the key derived from that epoch, one
    // without lies in the join box. The dereference needs an epoch that parses as a key, so an
    // entry with a damaged epoch must not come here.
    if (e.epoch) box = sync::folder_box_name(d.vault, sync::derive_group_key(d.vault, *sync::key_from_hex(*e.epoch), std::nullopt),
                                              sync::BoxPurpose::Group);
    // The seq is part of the file name, so an entry posted again under a new seq has another path,
    // and the old path can be checked separately.
    return d.box.dir() / box / (d.me.id + "-" + std::to_string(e.seq) + ".rec");
}

// An entry with no about and one with an empty about both read as "retired|", so this comparison
// covers order and purpose, while the file checks tell such rows apart.
std::vector<std::string> whys(const std::vector<sync::Kept>& outbox) {
    std::vector<std::string> out;
    for (const auto& e : outbox) out.push_back(e.why + "|" + e.about.value_or(""));
    return out;
}

}  // namespace

TEST(Outbox, APassKeepsWhatIsStillNeededAndTakesTheRestDown) {
    OutboxGroup g;
    // Starting a group makes a a member, which ends the purpose of its plain join entry. k1 and k2
    // are separate random keys, not the key this call stores.
    sync::group_start(g.a.vault, g.a.db, g.a.files, g.a.me, "a");
    const core::Key k1 = random_group_key(), k2 = random_group_key();
    const std::string hex1 = core::hex(k1), hex2 = core::hex(k2);
    // What the others posted: b's join request r1 and ack in k1's box, c's ack in k2's box,
    // b's grant to a and c's grant to b.
    sync::control_record_post(g.b.ctx, g.b.box, sync::ControlBox::join(), "join", {{"rid", "r1"}});
    sync::control_record_post(g.b.ctx, g.b.box, sync::ControlBox::group(k1), "ack", nlohmann::json::object());
    sync::control_record_post(g.c.ctx, g.c.box, sync::ControlBox::group(k2), "ack", nlohmann::json::object());
    sync::control_record_post(g.b.ctx, g.b.box, sync::ControlBox::join(), "grant", {{"to", g.a.me.id}});
    sync::control_record_post(g.c.ctx, g.c.box, sync::ControlBox::join(), "grant", {{"to", g.b.me.id}});

    const std::string now = std::to_string(g.a.now_ms());
    // One row is one entry that a sends: its purpose and detail, whether it goes to k1's box or
    // the join box, and whether it must outlast the pass.
    struct Case {
        std::string why;
        std::optional<std::string> about;
        bool group_box;
        bool stays;
    };
    // For "retired" the about is the time its age counts from: 1000 ms short of kRetiredKeepMs
    // stays, exactly kRetiredKeepMs goes, and so does a value that gives no time, such as "-" or
    // "". A grant ends once its receiver has acked in the box of the key in about; 62 characters
    // are too few for a key. A denial lives while the device's request with that rid is in the
    // join box, so r1 counts for b but not for c.
    const Case cases[] = {
        {"join", std::nullopt, false, false},  // a is a member now
        {"rotation", std::nullopt, true, false},
        {"rotation-copy", std::nullopt, true, false},
        {"retired", "+" + now, true, true},
        {"retired", std::to_string(g.a.now_ms() - sync::kRetiredKeepMs + 1000), true, true},
        {"retired", std::to_string(g.a.now_ms() - sync::kRetiredKeepMs), true, false},
        {"retired", "-", true, false},
        {"retired", "", true, false},
        {"retired", std::nullopt, true, false},
        {"grant:" + g.b.me.id, hex1, false, false},  // b's ack is in k1's box
        {"grant:" + g.b.me.id, hex2, false, true},   // only c acked in k2's box
        {"grant:" + g.b.me.id, std::string(62, 'a'), false, false},
        {"denied:" + g.b.me.id + ":r1", std::nullopt, false, true},
        {"denied:" + g.b.me.id + ":r2", std::nullopt, false, false},
        {"denied:" + g.c.me.id + ":r1", std::nullopt, false, false},
        {"joined:" + g.b.me.id, std::nullopt, true, true},
        {"joined:" + g.c.me.id, std::nullopt, true, false},  // c's grant is for b
        {"something else", std::nullopt, false, false},
    };
    // The same body goes out for each row, so the outcome can depend only on why, about and the
    // box. Sending in table order is what lets before[i] stand for cases[i].
    for (const Case& c : cases)
        sync::control_record_send(g.a.ctx, g.a.box, c.group_box ? sync::ControlBox::group(k1) : sync::ControlBox::join(),
                                  "note", {{"x", 1}}, c.why, c.about);
    const auto before = sync::outbox_load(g.a.vault, g.a.db);
    // Must stop the test here on a mismatch, since the loop below indexes before by the rows of
    // cases.
    ASSERT_EQ(before.size(), std::size(cases));

    sync::outbox_process(g.a.ctx, g.a.box);
    const auto after = sync::outbox_load(g.a.vault, g.a.db);
    std::vector<std::string> expected;
    // The paths come from the list loaded before the pass, because a dropped entry is no longer in
    // after and its seq would be unknown.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        if (c.stays) expected.push_back(c.why + "|" + c.about.value_or(""));
        EXPECT_EQ(std::filesystem::exists(copy_path(g.a, before[i])), c.stays) << c.why << " " << c.about.value_or("");
    }
    EXPECT_EQ(whys(after), expected);

    // With a rotation under way the rotation entries live.
    sync::control_record_send(g.a.ctx, g.a.box, sync::ControlBox::group(k1), "rekey", {{"hash", "h"}}, "rotation", std::nullopt);
    // The "rotation" row above was dropped with no rotation stored; a stored one is what keeps
    // this entry. It was sent last, so it is at the back.
    sync::rotation_save(g.a.vault, g.a.db, sync::Rotation{hex1, {g.c.me.id}, {}});
    sync::outbox_process(g.a.ctx, g.a.box);
    EXPECT_EQ(sync::outbox_load(g.a.vault, g.a.db).back().why, "rotation");
}

TEST(Outbox, AJoinRequestLivesUntilTheDeviceIsAMember) {
    OutboxGroup g;
    // No group has been started on a yet, so the first pass must keep this request.
    sync::control_record_send(g.a.ctx, g.a.box, sync::ControlBox::join(), "join", {{"rid", "r"}}, "join", std::nullopt);
    sync::outbox_process(g.a.ctx, g.a.box);
    ASSERT_EQ(sync::outbox_load(g.a.vault, g.a.db).size(), 1u);
    sync::group_start(g.a.vault, g.a.db, g.a.files, g.a.me, "a");
    // group_start leaves an empty outbox; put the request back as it stood.
    sync::control_record_send(g.a.ctx, g.a.box, sync::ControlBox::join(), "join", {{"rid", "r"}}, "join", std::nullopt);
    // Loaded before the pass because the path of the copy needs the entry's seq, and the pass
    // removes the entry.
    const auto entry = sync::outbox_load(g.a.vault, g.a.db).at(0);
    sync::outbox_process(g.a.ctx, g.a.box);
    EXPECT_TRUE(sync::outbox_load(g.a.vault, g.a.db).empty());
    EXPECT_FALSE(std::filesystem::exists(copy_path(g.a, entry)));
}

TEST(Outbox, ALiveCopyIsPostedAgainOnlyWhenOlderThan25DaysOncePerTransport) {
    OutboxGroup g;
    test::TempFolder second;
    // A box in a folder of its own plays the second transport; it shares nothing with the first
    // but a's stored outbox.
    sync::FolderMailbox other(std::filesystem::path(second.path()) / "qel-sync" / "box");
    const core::Key k = random_group_key();
    // One entry for each kind of box, both still live after 25 days: a is in no group, and the
    // retired entry is within its keeping time.
    sync::control_record_send(g.a.ctx, g.a.box, sync::ControlBox::join(), "join", {{"rid", "r"}}, "join", std::nullopt);
    sync::control_record_send(g.a.ctx, g.a.box, sync::ControlBox::group(k), "retired", {{"hash", "h"}}, "retired",
                              std::to_string(g.a.now_ms()));
    const auto first = sync::outbox_load(g.a.vault, g.a.db);

    // The limit itself does not count as older: at an age of exactly kOutboxRenewMs nothing
    // changes, and one second more makes both entries due.
    g.a.clock.advance(std::chrono::milliseconds(sync::kOutboxRenewMs));
    sync::outbox_process(g.a.ctx, g.a.box);
    EXPECT_EQ(sync::outbox_load(g.a.vault, g.a.db), first) << "exactly 25 days old stays untouched";

    g.a.clock.advance(std::chrono::seconds(1));
    sync::outbox_process(g.a.ctx, g.a.box);
    const auto renewed = sync::outbox_load(g.a.vault, g.a.db);
    ASSERT_EQ(renewed.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_GT(renewed[i].seq, first[i].seq);
        EXPECT_EQ(renewed[i].at, g.a.now_ms());
        EXPECT_EQ(renewed[i].why, first[i].why);
        EXPECT_EQ(renewed[i].body, first[i].body);
        EXPECT_FALSE(std::filesystem::exists(copy_path(g.a, first[i])));
        EXPECT_TRUE(std::filesystem::exists(copy_path(g.a, renewed[i])));
    }
    EXPECT_NE(renewed[0].del, first[0].del) << "a join-box copy has a secret of its own";
    EXPECT_EQ(renewed[1].del, std::nullopt);

    // Both passes work on one stored outbox. The renewal has just set at to the present, so the
    // age seen here is 0 and nothing is posted to the other box.
    sync::outbox_process(g.a.ctx, other);
    EXPECT_EQ(sync::outbox_load(g.a.vault, g.a.db), renewed) << "the second transport finds it young";
}

TEST(Outbox, ADueGroupEntryWithADamagedEpochFailsThePassAndSavesNothing) {
    OutboxGroup g;
    sync::control_record_send(g.a.ctx, g.a.box, sync::ControlBox::group(random_group_key()), "rekey", {}, "rotation",
                              std::nullopt);
    auto outbox = sync::outbox_load(g.a.vault, g.a.db);
    // With 60 characters the epoch cannot be read as a key, and posting the entry again needs that
    // key to find its group box.
    outbox[0].epoch = std::string(60, 'a');
    sync::outbox_save(g.a.vault, g.a.db, outbox);
    // A stored rotation keeps the entry live, so the pass has to renew it instead of dropping it;
    // only then does the damaged epoch stop the pass.
    sync::rotation_save(g.a.vault, g.a.db, sync::Rotation{"x", {}, {}});
    g.a.clock.advance(std::chrono::milliseconds(sync::kOutboxRenewMs + 1000));
    EXPECT_EQ(test::error_of([&] { sync::outbox_process(g.a.ctx, g.a.box); }), "a damaged outbox entry");
    EXPECT_EQ(sync::outbox_load(g.a.vault, g.a.db), outbox);
    // No longer live, it is dropped (its take-down fails and is only logged).
    sync::sync_group_settings_clear(g.a.db);
    // Saved again after the clear, so the pass surely finds the entry. With the rotation gone it
    // is no longer live, and dropping it does not depend on reading its epoch.
    sync::outbox_save(g.a.vault, g.a.db, outbox);
    EXPECT_NO_THROW(sync::outbox_process(g.a.ctx, g.a.box));
    EXPECT_TRUE(sync::outbox_load(g.a.vault, g.a.db).empty());
}

TEST(Outbox, WithdrawalsTakeDownTheirEntriesAndWriteOnlyWhenOneMatched) {
    OutboxGroup g;
    const core::Key k = random_group_key();
    sync::control_record_send(g.a.ctx, g.a.box, sync::ControlBox::join(), "join", {{"rid", "1"}}, "join", std::nullopt);
    sync::control_record_send(g.a.ctx, g.a.box, sync::ControlBox::group(k), "rekey", {{"hash", "h1"}}, "rotation", std::nullopt);
    sync::control_record_send(g.a.ctx, g.a.box, sync::ControlBox::group(k), "rekey", {{"hash", "h2"}}, "rotation", std::nullopt);
    sync::control_record_send(g.a.ctx, g.a.box, sync::ControlBox::group(k), "rekey", {{"hash", "h2"}}, "rotation-copy",
                              std::nullopt);
    sync::control_record_send(g.a.ctx, g.a.box, sync::ControlBox::group(k), "ack", {}, "rotation", std::nullopt);
    const auto all = sync::outbox_load(g.a.vault, g.a.db);

    sync::outbox_withdraw_join(g.a.ctx, g.a.box);
    EXPECT_FALSE(std::filesystem::exists(copy_path(g.a, all[0])));
    // Removes the "rotation" rekey whose hash is not h1. Of the five entries the join is already
    // gone and the h2 rekey goes now, which leaves three: the h1 rekey, the "rotation-copy"
    // although its hash is h2, and the ack, which has no hash.
    sync::outbox_withdraw_stale_rekeys(g.a.ctx, g.a.box, "h1");
    auto left = sync::outbox_load(g.a.vault, g.a.db);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].body, all[1].body);
    EXPECT_EQ(left[1].why, "rotation-copy");
    EXPECT_FALSE(std::filesystem::exists(copy_path(g.a, all[2])));
    // Takes "rotation" and "rotation-copy" entries alike, whatever their kind, so the outbox ends
    // empty.
    sync::outbox_withdraw_rotation(g.a.ctx, g.a.box);
    EXPECT_TRUE(sync::outbox_load(g.a.vault, g.a.db).empty());

    // Text that is no JSON holds no entry to match. Any write would replace it, so finding it
    // unchanged shows that none took place.
    g.a.set("sync_outbox", "not json");
    sync::outbox_withdraw_join(g.a.ctx, g.a.box);
    EXPECT_EQ(storage::settings_read(g.a.db, g.a.vault, "sync_outbox"), "not json") << "nothing matched, nothing written";
}

TEST(Outbox, ReadsEntriesStoredAsObjectsOrAsArraysInFieldOrder) {
    OutboxGroup g;
    g.a.set("sync_outbox",
            R"([{"about":null,"at":5,"body":{"rid":"x"},"del":null,"epoch":null,"kind":"join","seq":3,"why":"join"},)"
            R"(["retired",null,"retired",{},7,9,null,"+12"]])");
    // In the array the position alone names a field: 9 in sixth place is at and "+12" in last
    // place is about. Changing the field order would misread stored arrays.
    const auto outbox = sync::outbox_load(g.a.vault, g.a.db);
    ASSERT_EQ(outbox.size(), 2u);
    EXPECT_EQ(outbox[0].seq, 3u);
    EXPECT_EQ(outbox[0].body.at("rid"), "x");
    EXPECT_EQ(outbox[1].why, "retired");
    EXPECT_EQ(outbox[1].at, 9);
    EXPECT_EQ(outbox[1].about, "+12");
}
