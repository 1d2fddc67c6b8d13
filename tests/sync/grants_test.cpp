// Grants of the group key between copies of one library on a real shared folder: which grants
// a joining device reads, when it may take one by itself, what taking one changes on both
// sides, and accepting an offer.
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "storage/settings_store.hpp"
#include "support/error_of.hpp"
#include "sync/control/grants.hpp"
#include "sync/control/outbox.hpp"
#include "sync/control/pair_codes.hpp"
#include "sync/control/sealed_to_device.hpp"
#include "sync/devices/device_keys.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/membership.hpp"
#include "mail_device_fixture.hpp"

using namespace ovik;
using ovik::test::error_of;
using ovik::test::MailDevice;

namespace {

sync::TransportList folder_of(MailDevice& d) {
    return {{"folder", std::shared_ptr<sync::SyncTransport>(std::shared_ptr<void>(), &d.box)}};
}

struct GrantGroup {
    test::TempFolder shared;
    vault::Key library = test::random_key();
    MailDevice m{library, shared.path()};  // member
    MailDevice j{library, shared.path()};  // joining
    MailDevice x{library, shared.path()};  // a second member
    sync::PairTables mt, jt, xt;

    GrantGroup() {
        sync::group_start(m.vault, m.db, m.files, m.me, "Member");
        // x is let in by m first, so both are members of one group.
        sync::join_request_work(x.ctx, folder_of(x), "Second");
        sync::sync_join_approve_work(m.ctx, mt, folder_of(m), x.me.id);
        sync::sync_join_accept_work(x.ctx, xt, folder_of(x), m.me.id);
    }

    core::Key group_key() { return sync::sync_key_load(m.vault, m.db).value(); }
};

// A grant record made by hand: sealed by `from` to `to_public`, naming `label_sender` in its
// associated data, addressed to `to`.
void grant_by_hand(MailDevice& from, const core::Key& to_public, const std::string& to, const std::string& label_sender,
                   const core::Key& key, const nlohmann::json& pair = nullptr) {
    const auto own = sync::device_key_pair(from.files, from.me, from.vault);
    const nlohmann::json payload = {{"epoch", core::hex(key)}, {"roster", nlohmann::json::array()}};
    const std::string label = "qel-sync/v1/grant|" + label_sender + "|" + to;
    const auto sealed = sync::seal_to_device(own, to_public, core::as_bytes(label), core::as_bytes(payload.dump()));
    sync::control_record_post(from.ctx, from.box, sync::ControlBox::join(), "grant",
                              {{"to", to}, {"from_public", core::hex(own.public_key)}, {"sealed", core::base64_encode(sealed)},
                               {"pair", pair}});
}

}  // namespace

TEST(Grants, OnlyGrantsSealedToThisDeviceByTheirSenderAreRead) {
    GrantGroup g;
    const core::Key key = g.group_key();
    const auto j_public = sync::device_public_own(g.j.files, g.j.me, g.j.vault);
    const auto x_public = sync::device_public_own(g.x.files, g.x.me, g.x.vault);
    grant_by_hand(g.m, j_public, g.x.me.id, g.m.me.id, key);  // to another device
    grant_by_hand(g.m, x_public, g.j.me.id, g.m.me.id, key);  // sealed for another device's key
    grant_by_hand(g.x, j_public, g.j.me.id, g.m.me.id, key);  // its associated data names another sender
    grant_by_hand(g.m, j_public, g.j.me.id, g.m.me.id, key);  // the one that counts
    const auto grants = sync::grants_read(g.j.ctx, g.jt, g.j.box);
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].from, g.m.me.id);
    EXPECT_EQ(grants[0].key, key);
    EXPECT_FALSE(grants[0].paired);
}

TEST(Grants, PairedOnlyFromTheCodesIssuerWithinItsTime) {
    GrantGroup g;
    const core::Key key = g.group_key();
    const auto j_public = sync::device_public_own(g.j.files, g.j.me, g.j.vault);
    const auto code = sync::pair_start(g.m.ctx, g.mt).payload;
    sync::pair_code_join(g.j.ctx, g.jt, "Joiner", code, folder_of(g.j));
    const auto secret = sync::pair_code_parse(code).secret;
    const std::string hash = core::bytes_sha256_hex(key);
    // x learnt the secret somehow and grants with a MAC that checks: not paired, it is not the
    // code's issuer.
    grant_by_hand(g.x, j_public, g.j.me.id, g.x.me.id, key, sync::pair_grant_mac(secret, g.x.me.id, g.j.me.id, hash));
    auto grants = sync::grants_read(g.j.ctx, g.jt, g.j.box);
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_FALSE(grants[0].paired);

    grant_by_hand(g.m, j_public, g.j.me.id, g.m.me.id, key, sync::pair_grant_mac(secret, g.m.me.id, g.j.me.id, hash));
    grants = sync::grants_read(g.j.ctx, g.jt, g.j.box);
    ASSERT_EQ(grants.size(), 2u);
    for (const auto& grant : grants) EXPECT_EQ(grant.paired, grant.from == g.m.me.id);

    g.j.clock.advance(std::chrono::milliseconds(sync::kPairCodeLifeMs));
    for (const auto& grant : sync::grants_read(g.j.ctx, g.jt, g.j.box)) EXPECT_FALSE(grant.paired) << "after ten minutes";
}

TEST(Grants, AcceptingTakesTheNewestGrantAndBothOutboxEntriesEndEachOther) {
    GrantGroup g;
    // j holds a roster entry of its own from before, and a stale mark.
    sync::roster_upsert(g.j.vault, g.j.db, {sync::Member{std::string(32, 'e'), std::string(64, '1'), std::nullopt, "old", 1, true,
                                                         std::nullopt}});
    g.j.set("sync_stale", "x");
    sync::join_request_work(g.j.ctx, folder_of(g.j), "Joiner");
    EXPECT_EQ(error_of([&] { sync::sync_join_accept_work(g.j.ctx, g.jt, folder_of(g.j), g.m.me.id); }), sync::kOfferGoneText);
    sync::sync_join_approve_work(g.m.ctx, g.mt, folder_of(g.m), g.j.me.id);
    EXPECT_EQ(error_of([&] { sync::sync_join_approve_work(g.m.ctx, g.mt, folder_of(g.m), g.j.me.id); }),
              sync::kRequestGoneText)
        << "j is a member of m's roster now";

    // A later grant of another key from m: the newest is the one taken.
    core::Key newer{};
    newer.fill(7);
    g.m.clock.advance(std::chrono::seconds(1));
    grant_by_hand(g.m, sync::device_public_own(g.j.files, g.j.me, g.j.vault), g.j.me.id, g.m.me.id, newer);
    EXPECT_EQ(error_of([&] { sync::sync_join_accept_work(g.j.ctx, g.jt, {}, g.m.me.id); }), sync::kNoTransportText);
    sync::sync_join_accept_work(g.j.ctx, g.jt, folder_of(g.j), g.m.me.id);
    EXPECT_EQ(sync::sync_key_load(g.j.vault, g.j.db), newer);
    EXPECT_EQ(storage::settings_read(g.j.db, g.j.vault, "sync_stale"), std::nullopt);
    std::set<std::string> listed;
    for (const auto& member : sync::roster_load(g.j.vault, g.j.db)) listed.insert(member.device);
    EXPECT_TRUE(listed.contains(std::string(32, 'e'))) << "earlier local entries stay";
    EXPECT_TRUE(sync::join_requests_read(g.m.ctx, g.mt, g.m.box).empty());
    const auto j_outbox = sync::outbox_load(g.j.vault, g.j.db);
    ASSERT_EQ(j_outbox.size(), 1u);
    EXPECT_EQ(j_outbox[0].why, "joined:" + g.m.me.id);
}

TEST(Grants, TheGrantIsTakenDownOnceTheAckLiesInTheNewKeysBox) {
    GrantGroup g;
    sync::join_request_work(g.j.ctx, folder_of(g.j), "Joiner");
    sync::sync_join_approve_work(g.m.ctx, g.mt, folder_of(g.m), g.j.me.id);
    const auto grant_entry = [&] {
        for (const auto& e : sync::outbox_load(g.m.vault, g.m.db))
            if (e.why == "grant:" + g.j.me.id) return true;
        return false;
    };
    sync::outbox_process(g.m.ctx, g.m.box);
    EXPECT_TRUE(grant_entry()) << "no ack yet";
    sync::sync_join_accept_work(g.j.ctx, g.jt, folder_of(g.j), g.m.me.id);
    EXPECT_TRUE(sync::device_in_group(g.j.vault, g.j.db, g.j.files, g.j.me));
    sync::outbox_process(g.m.ctx, g.m.box);
    EXPECT_FALSE(grant_entry());
    EXPECT_TRUE(sync::grants_read(g.j.ctx, g.jt, g.j.box).empty());
    // With the grant gone, j's ack ends too.
    sync::outbox_process(g.j.ctx, g.j.box);
    EXPECT_TRUE(sync::outbox_load(g.j.vault, g.j.db).empty());
}
