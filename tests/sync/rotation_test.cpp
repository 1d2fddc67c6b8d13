// Key rotation between copies of one library over a real shared sync folder: removal, two
// rotations at once, a late member, finishing and retiring, sync off and the stale rule.
#include <gtest/gtest.h>

#include "support/error_of.hpp"
#include "sync/control/outbox.hpp"
#include "sync/rotation/leaving.hpp"
#include "sync/rotation/rotation.hpp"
#include "sync/mailboxes/transports.hpp"
#include "group_devices_fixture.hpp"

using namespace ovik;
using ovik::test::error_of;
using ovik::test::GroupDevices;
using ovik::test::MailDevice;

namespace {

// One devices-step rotation on each device in turn, `rounds` times; the answers of the last.
std::vector<bool> steps(GroupDevices& g, const std::vector<std::size_t>& who, int rounds = 1) {
    std::vector<bool> removed;
    for (int r = 0; r < rounds; ++r) {
        removed.clear();
        for (auto i : who) removed.push_back(sync::rotation_step(g[i].ctx, g[i].box));
    }
    return removed;
}

bool in_rotation(MailDevice& d) { return sync::rotation_load(d.vault, d.db).has_value(); }

std::vector<sync::ReadRecord> records(MailDevice& d, const core::Key& key, const char* kind) {
    return sync::control_records_read(d.ctx, d.box, sync::ControlBox::group(key), kind, true, std::nullopt);
}

}  // namespace

TEST(Rotation, ARemovedDeviceNeverGetsTheNewKeyAndCanEvictNobody) {
    GroupDevices g(3);
    const auto old = g.key;
    sync::sync_remove_device_work(g[0].ctx, GroupDevices::transports(g[0]), g[2].me.id);
    const auto fresh = GroupDevices::key_of(g[0]).value();
    EXPECT_NE(fresh, old);

    EXPECT_EQ(steps(g, {1, 2}), (std::vector<bool>{false, true}));
    EXPECT_EQ(GroupDevices::key_of(g[1]), fresh);
    EXPECT_EQ(GroupDevices::key_of(g[2]), old);
    // The removed device counts itself out and refuses every member action.
    EXPECT_FALSE(GroupDevices::member(g[2]));
    EXPECT_EQ(error_of([&] { sync::sync_remove_device_work(g[2].ctx, GroupDevices::transports(g[2]), g[0].me.id); }),
              sync::kNotInGroupText);
    EXPECT_EQ(error_of([&] { sync::sync_disable_work(g[2].ctx, g[2].box); }), sync::kNotInGroupText);
    EXPECT_EQ(records(g[2], old, "rekey").size(), 1u);  // nothing new from it

    // The issuer waits for the other member's ack, then retires the old key; the other member
    // finishes once the issuer's rekey has left the old box.
    EXPECT_TRUE(in_rotation(g[0]));
    steps(g, {0, 1});
    EXPECT_FALSE(in_rotation(g[0]));
    EXPECT_FALSE(in_rotation(g[1]));
    EXPECT_TRUE(records(g[0], old, "rekey").empty());
    ASSERT_EQ(records(g[0], old, "retired").size(), 1u);
    EXPECT_EQ(sync::body_text(records(g[0], old, "retired")[0].body, "hash"), sync::epoch_hash(fresh));
    EXPECT_TRUE(GroupDevices::member(g[0]));
    EXPECT_TRUE(GroupDevices::member(g[1]));
}

TEST(Rotation, RemovalChecksComeInOrder) {
    GroupDevices g(3);
    auto& a = g[0];
    sync::roster_upsert(a.vault, a.db, {sync::Member{"f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0", std::string(64, '1'), std::nullopt, "old", 1, true, std::nullopt}});
    struct Case {
        std::string device;
        std::string text;
    };
    const Case cases[] = {
        {a.me.id, sync::kCannotRemoveSelfText},
        {"f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0", sync::kDeviceNotInSyncText},
        {"unknown", sync::kDeviceNotInSyncText},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { sync::sync_remove_device_work(a.ctx, GroupDevices::transports(a), c.device); }), c.text);
    EXPECT_EQ(error_of([&] { sync::sync_remove_device_work(a.ctx, {}, g[1].me.id); }), sync::kNoTransportText);
    EXPECT_EQ(GroupDevices::key_of(a), g.key);  // nothing changed
    EXPECT_FALSE(in_rotation(a));
}

TEST(Rotation, TwoRemoversOfOneDeviceConvergeOnTheSmallerHash) {
    GroupDevices g(4);
    const auto old = g.key;
    sync::sync_remove_device_work(g[0].ctx, GroupDevices::transports(g[0]), g[3].me.id);
    sync::sync_remove_device_work(g[1].ctx, GroupDevices::transports(g[1]), g[3].me.id);
    const auto ka = GroupDevices::key_of(g[0]).value();
    const auto kb = GroupDevices::key_of(g[1]).value();
    const auto winner = sync::epoch_hash(ka) < sync::epoch_hash(kb) ? ka : kb;
    steps(g, {0, 1, 2}, 3);
    for (std::size_t i : {0, 1, 2}) EXPECT_EQ(GroupDevices::key_of(g[i]), winner) << i;
    for (std::size_t i : {0, 1, 2}) EXPECT_FALSE(in_rotation(g[i])) << i;
    // The loser's rekey was taken down; only the winner's retirement remains in the old box.
    EXPECT_TRUE(records(g[0], old, "rekey").empty());
    EXPECT_EQ(records(g[0], old, "retired").size(), 1u);
}

TEST(Rotation, RemoversOfDifferentDevicesGetOneCombinedKeyFromTheDesignatedMember) {
    GroupDevices g(5);
    const auto old = g.key;
    sync::sync_remove_device_work(g[0].ctx, GroupDevices::transports(g[0]), g[3].me.id);
    sync::sync_remove_device_work(g[1].ctx, GroupDevices::transports(g[1]), g[4].me.id);
    steps(g, {0, 1, 2});
    const auto rekeys = records(g[0], old, "rekey");
    const auto combined = std::find_if(rekeys.begin(), rekeys.end(), [](const sync::ReadRecord& r) { return r.body["removed"].size() == 2; });
    ASSERT_NE(combined, rekeys.end());
    std::string designated = std::min({g[0].me.id, g[1].me.id, g[2].me.id});
    EXPECT_EQ(combined->from, designated);
    for (std::size_t i : {3, 4}) EXPECT_TRUE(sync::rotation_step(g[i].ctx, g[i].box)) << i;
    steps(g, {0, 1, 2}, 3);
    const auto key = GroupDevices::key_of(g[0]);
    EXPECT_EQ(sync::body_text(combined->body, "hash"), sync::epoch_hash(key.value()));
    for (std::size_t i : {1, 2}) EXPECT_EQ(GroupDevices::key_of(g[i]), key) << i;
    for (std::size_t i : {0, 1, 2}) EXPECT_FALSE(in_rotation(g[i])) << i;
}

TEST(Rotation, AMemberAddedAfterTheRekeyGetsARegrant) {
    GroupDevices g(4);
    // Device 3 arrives in the group after the rekey: only device 1's roster knows it.
    auto roster = sync::roster_load(g[0].vault, g[0].db);
    roster.erase(std::remove_if(roster.begin(), roster.end(), [&](const sync::Member& m) { return m.device == g[3].me.id; }),
                 roster.end());
    for (std::size_t i : {0, 2}) sync::roster_replace(g[i].vault, g[i].db, roster);
    sync::sync_remove_device_work(g[0].ctx, GroupDevices::transports(g[0]), g[2].me.id);
    const auto fresh = GroupDevices::key_of(g[0]).value();
    steps(g, {1});
    const auto regrants = records(g[1], g.key, "regrant");
    ASSERT_EQ(regrants.size(), 1u);
    EXPECT_EQ(sync::body_text(regrants[0].body, "to"), g[3].me.id);
    EXPECT_EQ(regrants[0].from, g[1].me.id);
    EXPECT_EQ(records(g[1], g.key, "rekey").size(), 2u);  // the issuer's and device 1's copy
    steps(g, {3});
    EXPECT_EQ(GroupDevices::key_of(g[3]), fresh);
    // Device 1 keeps its rotation until the device it regranted to acknowledged the key.
    steps(g, {0, 1, 3}, 3);
    for (std::size_t i : {0, 1, 3}) EXPECT_FALSE(in_rotation(g[i])) << i;
}

TEST(Rotation, TurningSyncOffLeavesTheOthersOnAKeyWithoutIt) {
    GroupDevices g(3);
    sync::sync_disable_work(g[1].ctx, g[1].box);
    EXPECT_TRUE(sync::outbox_load(g[1].vault, g[1].db).empty());  // posted without an entry
    steps(g, {0, 2}, 3);
    const auto key = GroupDevices::key_of(g[0]);
    EXPECT_NE(key, g.key);
    EXPECT_EQ(GroupDevices::key_of(g[2]), key);
    EXPECT_TRUE(GroupDevices::member(g[0]));
    EXPECT_TRUE(GroupDevices::member(g[2]));
}

TEST(Rotation, ADeviceIsStaleOnlyOnceNoGrantForItIsLeft) {
    GroupDevices g(3);
    auto& a = g[0];
    auto& c = g[2];
    const auto box = sync::ControlBox::group(g.key);
    EXPECT_FALSE(sync::stale_records_apply(c.ctx, c.box));
    // A retirement naming a key nobody knows, while a rekey still grants this device a key.
    sync::control_record_post(g[1].ctx, g[1].box, box, "retired", {{"hash", std::string(64, 'e')}});
    sync::control_record_post(a.ctx, a.box, box, "rekey",
                              {{"removed", {g[1].me.id}}, {"hash", "h"}, {"grants", {{c.me.id, "sealed"}}}});
    EXPECT_FALSE(sync::stale_records_apply(c.ctx, c.box));
    EXPECT_FALSE(sync::sync_stale_mark(c.vault, c.db));
    sync::outbox_withdraw_rotation(a.ctx, a.box);  // nothing of a's is in its outbox: the rekey stays
    EXPECT_FALSE(sync::stale_records_apply(c.ctx, c.box));
    for (auto& r : std::filesystem::directory_iterator(a.box.dir()))
        for (auto& f : std::filesystem::directory_iterator(r.path()))
            if (f.path().filename().string().starts_with(a.me.id)) std::filesystem::remove(f.path());
    EXPECT_TRUE(sync::stale_records_apply(c.ctx, c.box));
    EXPECT_TRUE(sync::sync_stale_mark(c.vault, c.db));
    EXPECT_FALSE(GroupDevices::member(c));
    // A new key ends staleness by itself.
    core::Key other{};
    core::random_bytes(other);
    sync::sync_key_save(c.vault, c.db, other);
    EXPECT_FALSE(sync::stale_records_apply(c.ctx, c.box));
}

TEST(Rotation, TurningOffTellsTheOthersOnlyAsAMemberWithATransport) {
    GroupDevices g(2);
    auto& d = g[0];
    std::mutex lock;
    const sync::FolderOpen folder = [&](vault::Vault&, db::Db&) {
        return std::shared_ptr<sync::SyncTransport>(std::shared_ptr<void>(), &d.box);
    };
    const sync::FolderOpen none;
    int retired = 0;
    const auto note_fails = [&](const sync::NamedTransport&, const sync::SyncGroupKeys&) {
        ++retired;
        throw Error("the note is stuck");
    };
    EXPECT_FALSE(sync::sync_off_tell(d.ctx, lock, none, note_fails));
    EXPECT_EQ(retired, 0);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(sync::sync_off_tell(d.ctx, lock, folder, note_fails));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[sync] turning off: the note is stuck\n");
    EXPECT_EQ(retired, 1);
    const auto off = records(g[1], g.key, "rekey");
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].from, d.me.id);
    EXPECT_EQ(off[0].body["removed"], nlohmann::json::array({d.me.id}));
    // Once its group settings are gone it is no member: nothing more is told.
    sync::sync_group_settings_clear(d.db);
    EXPECT_FALSE(sync::sync_off_tell(d.ctx, lock, folder, note_fails));
    EXPECT_EQ(records(g[1], g.key, "rekey").size(), 1u);
}

TEST(Rotation, AGrantThatDoesNotOpenFailsTheStep) {
    GroupDevices g(3);
    const std::string blob = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    sync::control_record_post(g[0].ctx, g[0].box, sync::ControlBox::group(g.key), "rekey",
                              {{"removed", {g[2].me.id}}, {"hash", "00"}, {"grants", {{g[1].me.id, blob}}}});
    EXPECT_EQ(error_of([&] { sync::rotation_step(g[1].ctx, g[1].box); }), "not sealed for a device");
    EXPECT_EQ(GroupDevices::key_of(g[1]), g.key);
}
