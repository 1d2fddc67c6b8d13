// What the devices of a group compute alike for the relay room, and whom it serves.
#include <gtest/gtest.h>

#include "core/sha256.hpp"
#include "group_devices_fixture.hpp"
#include "support/error_of.hpp"
#include "sync/room/room_keys.hpp"

namespace ovik::test {
namespace {

// Lets test devices derive the relay room's keys, each from its own vault and database, and
// compares the results: devices of one group must agree, and another group must differ. The room
// id follows from the secret, as the first 32 hex digits of the SHA-256 of its text. The choice of
// whom the room serves works on a plain roster, so it is tested with members made by hand.
TEST(RoomKeys, OneRoomPerGroup) {
    GroupDevices group(2);
    GroupDevices other(1);
    const auto a = sync::room_keys_of(group[0].vault, group[0].db, group[0].me);
    const auto b = sync::room_keys_of(group[1].vault, group[1].db, group[1].me);
    const auto c = sync::room_keys_of(other[0].vault, other[0].db, other[0].me);
    ASSERT_EQ(a.secret.size(), 64u);
    EXPECT_EQ(a.secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(a.room_id,
              core::bytes_sha256_hex({reinterpret_cast<const std::uint8_t*>(a.secret.data()), a.secret.size()}).substr(0, 32));
    EXPECT_EQ(a.secret, b.secret);
    EXPECT_EQ(a.room_id, b.room_id);
    EXPECT_EQ(a.group, b.group);
    EXPECT_EQ(a.group.size(), 64u);
    EXPECT_NE(a.device, b.device);
    EXPECT_NE(a.secret, c.secret);
    EXPECT_NE(a.room_id, c.room_id);
}

TEST(RoomKeys, NoGroupKeyIsSyncOff) {
    TempFolder shared;
    MailDevice lone(random_key(), shared.path());
    EXPECT_EQ(failure_of([&] { sync::room_keys_of(lone.vault, lone.db, lone.me); }), "Sync is off for this vault.");
}

TEST(RoomKeys, WhomTheRoomServes) {
    // Only the device, the removed mark and the replacing device vary; the other fields are fixed
    // filler.
    auto member = [](std::string device, bool removed, std::optional<std::string> replaced) {
        return sync::Member{std::move(device), std::string(64, '0'), std::nullopt, "n", 1, removed, std::move(replaced)};
    };
    const std::vector<sync::Member> roster{member("me", false, std::nullopt), member("kept", false, std::nullopt),
                                           member("fresh", false, std::nullopt), member("gone", true, std::nullopt),
                                           member("old", false, std::string("new"))};
    // "me" is left out as the asking device, "gone" as removed and "old" as replaced. Being listed
    // as fresh does not bring "gone" back; it only sets the mark on a member that is served
    // anyway.
    const auto got = sync::room_candidates_of(roster, "me", {"fresh", "gone"});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].device, "kept");
    EXPECT_FALSE(got[0].fresh_record);
    EXPECT_EQ(got[1].device, "fresh");
    EXPECT_TRUE(got[1].fresh_record);
}

}  // namespace
}  // namespace ovik::test
