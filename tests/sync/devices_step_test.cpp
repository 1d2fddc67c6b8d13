// The devices step and the poll over two real sync folders: what a member lists from each,
// pairing by code through the poll, registration of a device missing from the roster, and a
// removed device that answers removed and sends nothing more.
#include <gtest/gtest.h>

#include <fstream>

#include "support/error_of.hpp"
#include "sync/control/join_requests.hpp"
#include "sync/control/pair_codes.hpp"
#include "sync/devices_step/devices_step.hpp"
#include "sync/rotation/leaving.hpp"
#include "sync/mailboxes/transports.hpp"
#include "group_devices_fixture.hpp"

using namespace ovik;
using ovik::test::error_of;
using ovik::test::GroupDevices;
using ovik::test::MailDevice;

namespace {

// Wraps a box that someone else owns. The aliasing constructor with an empty owner gives a pointer
// that never deletes the box, so the box must outlive every transport list made from it.
std::shared_ptr<sync::SyncTransport> shared_box(sync::FolderMailbox& box) {
    return std::shared_ptr<sync::SyncTransport>(std::shared_ptr<void>(), &box);
}

// A member reaching two sync folders, and copies of the library that reach one each.
struct TwoFolders {
    // The folders are declared before the devices that take their paths, so they are built first
    // and removed last.
    test::TempFolder first, second;
    vault::Key library = test::random_key();
    MailDevice member{library, first.path()};
    // The member's second way in. It has to name the same directory that far's own box uses, or
    // the member would never see what far posts.
    sync::FolderMailbox other{std::filesystem::path(second.path()) / "qel-sync" / "box"};
    MailDevice near{library, first.path()};
    MailDevice far{library, second.path()};
    // Pairing state is kept in one table per device. A shared table would let a device see a
    // pairing without any message passing through a folder.
    sync::PairTables tables, near_tables, far_tables;

    // Only the member starts a group. near and far hold the same library key but no sync key yet,
    // so they have to ask to be let in.
    TwoFolders() { sync::group_start(member.vault, member.db, member.files, member.me, "Member"); }
    sync::TransportList both() { return {{"folder", shared_box(member.box)}, {"folder", shared_box(other)}}; }
    sync::Poll poll() { return sync::sync_poll_work(member.ctx, tables, both()); }
};

// Keeps the order of the poll, which depends on device ids and folders, so callers with more than
// one request sort before comparing.
std::vector<std::string> devices_of(const sync::Poll& poll) {
    std::vector<std::string> out;
    for (const auto& r : poll.requests) out.push_back(r.device);
    return out;
}

}  // namespace

TEST(DevicesStep, ThePollMergesTheRequestsOfBothFolders) {
    TwoFolders t;
    sync::join_request_post(t.near.ctx, t.near.box, "Near", std::nullopt);
    sync::join_request_post(t.far.ctx, t.far.box, "Far", std::nullopt);
    auto expected = std::vector<std::string>{t.near.me.id, t.far.me.id};
    const auto poll = t.poll();
    auto listed = devices_of(poll);
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    for (const auto& r : poll.requests) {
        // The code shown with a request comes from the member's own sync key, so it is the same
        // for both folders.
        EXPECT_EQ(r.group_code, sync::pair_group_code(sync::sync_key_load(t.member.vault, t.member.db).value()));
        EXPECT_EQ(r.name, r.device == t.near.me.id ? "Near" : "Far");
    }
    // The same request in both folders is listed once.
    sync::join_request_post(t.far.ctx, t.member.box, "Far", std::nullopt);
    // Three requests now lie in the folders, near's one and far's two. They are merged by device,
    // which leaves two.
    EXPECT_EQ(t.poll().requests.size(), 2u);
}

TEST(DevicesStep, APollWithOneFailingFolderAnswersTheOther) {
    TwoFolders t;
    sync::join_request_post(t.far.ctx, t.far.box, "Far", std::nullopt);
    // The first folder's box directory is a file: every read of it fails.
    std::filesystem::remove_all(std::filesystem::path(t.first.path()) / "qel-sync");
    std::filesystem::create_directories(t.first.path());
    { std::ofstream(std::filesystem::path(t.first.path()) / "qel-sync") << "in the way"; }
    // The error of the first folder does not end the poll, and far's request still comes through
    // the second.
    EXPECT_EQ(devices_of(t.poll()), std::vector<std::string>{t.far.me.id});
    // An empty transport list is different from a failing folder: there is nothing to ask, so the
    // poll throws.
    EXPECT_EQ(error_of([&] { sync::sync_poll_work(t.member.ctx, t.tables, {}); }), sync::kNoTransportText);
}

TEST(DevicesStep, APairingCodeLetsOneDeviceInThroughThePoll) {
    TwoFolders t;
    const auto pairing = sync::pair_start(t.member.ctx, t.tables);
    // Both devices answer the same code, each through its own folder, so the member meets two
    // claims in a single poll and must let in just one.
    sync::pair_code_join(t.far.ctx, t.far_tables, "Far", pairing.payload, {{"folder", shared_box(t.far.box)}});
    sync::pair_code_join(t.near.ctx, t.near_tables, "Near", pairing.payload, {{"folder", shared_box(t.near.box)}});
    const auto poll = t.poll();
    ASSERT_EQ(poll.approved.size(), 1u);
    const auto waiting = devices_of(poll);
    EXPECT_EQ(waiting.size(), 1u);  // the second device waits for the person
    EXPECT_EQ(std::count(waiting.begin(), waiting.end(), poll.approved[0]), 0);
    // Which claim wins is not fixed, so the rest of the test follows the approved id instead of
    // naming near or far.
    auto& joined = poll.approved[0] == t.far.me.id ? t.far : t.near;
    auto& joined_tables = poll.approved[0] == t.far.me.id ? t.far_tables : t.near_tables;
    // The joining device needs a poll of its own, after the member's: the approval waits in the
    // folder until the device fetches it and stores the sync key.
    const auto answer = sync::sync_poll_work(joined.ctx, joined_tables, {{"folder", shared_box(joined.box)}});
    EXPECT_TRUE(answer.joined);
    EXPECT_TRUE(answer.offers.empty());
    EXPECT_EQ(sync::sync_key_load(joined.vault, joined.db), sync::sync_key_load(t.member.vault, t.member.db));
    EXPECT_TRUE(GroupDevices::member(joined));
}

TEST(DevicesStep, ADeviceWithTheKeyButMissingFromTheRosterRegistersUnlessARemovalRuns) {
    for (const bool removal : {false, true}) {
        GroupDevices g(3);
        auto& d = g[2];
        auto roster = sync::roster_load(d.vault, d.db);
        // Takes the device out of its own copy of the roster only. It keeps the sync key, so it
        // can still read and write in the group.
        roster.erase(std::remove_if(roster.begin(), roster.end(), [&](const sync::Member& m) { return m.device == d.me.id; }),
                     roster.end());
        sync::roster_replace(d.vault, d.db, roster);
        // The device being removed is g[1], not d. Even so d must hold back its registration while
        // the removal runs.
        if (removal) sync::sync_remove_device_work(g[0].ctx, GroupDevices::transports(g[0]), g[1].me.id);
        sync::PairTables tables;
        sync::devices_step(d.ctx, tables, d.box);
        // The roster is loaded again because the step changes the stored one, not the vector
        // edited above.
        const auto after = sync::roster_load(d.vault, d.db);
        const bool listed = std::any_of(after.begin(), after.end(), [&](const sync::Member& m) { return m.device == d.me.id; });
        EXPECT_EQ(listed, !removal);
    }
}

TEST(DevicesStep, ARemovedDeviceAnswersRemovedAndSendsNothingMore) {
    GroupDevices g(3);
    auto& gone = g[2];
    sync::PairTables tables;
    // An entry of its own that a pass would renew or take down.
    sync::control_record_send(gone.ctx, gone.box, sync::ControlBox::join(), "denied", {{"x", 1}}, "denied:abc:1", std::nullopt);
    // The removal runs on g[0] alone. The removed device finds out only through its own passes
    // below.
    sync::sync_remove_device_work(g[0].ctx, GroupDevices::transports(g[0]), gone.me.id);
    // The second pass checks that the answer lasts: the device still says removed and has not
    // started to send again.
    for (int i = 0; i < 2; ++i) {
        const auto poll = sync::devices_step(gone.ctx, tables, gone.box);
        EXPECT_TRUE(poll.removed) << i;
        // The one entry is the "denied" record sent above. A count of 0 would mean it was taken
        // down, and 2 that something new was sent.
        EXPECT_EQ(sync::outbox_load(gone.vault, gone.db).size(), 1u) << i;
    }
    // Having learned of its removal, the device can neither remove others nor hand out a pairing
    // code.
    EXPECT_EQ(error_of([&] { sync::sync_remove_device_work(gone.ctx, GroupDevices::transports(gone), g[1].me.id); }),
              sync::kNotInGroupText);
    EXPECT_EQ(error_of([&] { sync::pair_start(gone.ctx, tables); }), sync::kNotInGroupText);
}
