// A whole lobby join between a member device and an asking device of this process, against the
// fake relay over real loopback HTTP: codes that agree on both sides, the grant, the denial,
// expiry and withdrawal.
#include <gtest/gtest.h>

#include "fakes/relay.hpp"
#include "group_devices_fixture.hpp"
#include "support/error_of.hpp"
#include "support/http_loop.hpp"
#include "sync/group/admissions.hpp"
#include "sync/lobby/lobby_answer.hpp"
#include "sync/lobby/lobby_approval.hpp"
#include "sync/group/membership.hpp"
#include "sync/lobby/lobby_ask.hpp"
#include "sync/lobby/lobby_keys.hpp"
#include "sync/lobby/lobby_turn.hpp"
#include "sync/records/sync_clock.hpp"

namespace ovik {
namespace {

constexpr std::int64_t kAskNow = 1'800'000'000'000;

struct LobbyJoin : ::testing::Test {
    fakes::FakeRelay relay;
    test::GroupDevices g{1};
    test::TempFolder shared;
    test::MailDevice asker{test::random_key(), shared.path()};
    test::ManualClock clock;
    sync::RelaySlowDown window{clock};
    sync::LobbyLists member_lists, asker_lists;  // two processes
    std::mutex sync_lock;
    std::vector<sync::GrantPayload> approvals;

    sync::RelayClient client() {
        std::string base = relay.base();
        base.replace(0, 2, "http");
        return sync::RelayClient{&test::shared_http_loop().http, base, "access-token", &window};
    }
    sync::LobbyCtx member() { return sync::LobbyCtx{g[0].vault, g[0].db, g[0].files, g[0].me, sync::vault_scope_read()}; }
    void turn(std::int64_t now = kAskNow) { sync::lobby_turn(member_lists, member(), client(), now, {}); }
    std::string group() {
        return sync::derive_lobby_key(g[0].vault, sync::derive_group_key(g[0].vault, g.key, sync::vault_scope_read()(g[0].db)));
    }
    void ask(const std::string& name = "Laptop", std::int64_t now = kAskNow) {
        sync::lobby_ask(asker_lists, asker.me.id, client(), group(), name, now);
    }
    sync::JoinView status(std::int64_t now = kAskNow) {
        return sync::lobby_join_view(asker_lists, asker.me.id, client(), now,
                                     [&](const std::string& grp, const sync::GrantPayload& p) {
                                         approvals.push_back(p);
                                         return sync::JoinView{"approved", grp, {}, p.by};
                                     });
    }
    std::vector<sync::LobbyAsking> waiting() {
        return sync::lobby_asks_view(member_lists, g[0].me.id, sync::device_public_own(g[0].files, g[0].me, g[0].vault));
    }
    std::size_t of_kind(const std::string& t) {
        std::size_t n = 0;
        for (auto& r : sync::relay_lobby_read(client())) n += sync::lobby_kind_is(r.value, t) ? 1 : 0;
        return n;
    }
    // Ask, answer with a nonce, reveal, and take the reveal up: the ask is ready on the member.
    sync::JoinView to_compare() {
        turn();
        ask();
        EXPECT_EQ(status().state, "waiting");
        turn();
        auto view = status();
        EXPECT_EQ(view.state, "compare");
        turn();
        return view;
    }
};

TEST_F(LobbyJoin, BothSidesShowTheSameCodeAndTheGrantCarriesTheKeys) {
    EXPECT_EQ(test::error_of([&] { ask(); }), sync::kNoAdvertText);
    const auto view = to_compare();
    ASSERT_EQ(view.codes.size(), 1U);
    EXPECT_EQ(view.codes[0].device, g[0].me.id);
    EXPECT_EQ(view.codes[0].name, "device");
    const auto asks = waiting();
    ASSERT_EQ(asks.size(), 1U);
    EXPECT_EQ(asks[0].code, view.codes[0].code);
    EXPECT_EQ(asks[0].name, "Laptop");
    // Until the answer, the view stays where it is.
    EXPECT_EQ(status(), view);

    EXPECT_FALSE(sync::lobby_admission_take(g[0].db, sync::sync_now_ms()));
    sync::lobby_answer_run(true, sync_lock, member_lists, member(), client(), asks[0].rid);
    // The member takes the device it let in at its word once: its first note names it.
    EXPECT_TRUE(sync::lobby_admission_take(g[0].db, sync::sync_now_ms()));
    EXPECT_FALSE(sync::lobby_admission_take(g[0].db, sync::sync_now_ms()));
    const auto approved = status();
    EXPECT_EQ(approved.state, "approved");
    EXPECT_EQ(approved.by, "device");
    ASSERT_EQ(approvals.size(), 1U);
    EXPECT_TRUE(sync::vault_key_equals(g[0].vault, approvals[0].dek));
    EXPECT_EQ(approvals[0].epoch, g.key);
    // Reported once; the request and its records are gone.
    EXPECT_EQ(status().state, "none");
    EXPECT_EQ(of_kind("request") + of_kind("reveal"), 0U);
}

TEST_F(LobbyJoin, ThisVaultsOwnKeyJoinsInPlaceAndAnotherWaitsForANewLibrary) {
    test::MailDevice twin{g.library, shared.path()};  // a copy of the group's library
    turn();
    for (auto* d : {&twin, &asker}) {
        SCOPED_TRACE(d == &twin ? "same library" : "another library");
        sync::lobby_ask(asker_lists, d->me.id, client(), group(), "Laptop", kAskNow);
        db::DataRoot root;
        root.set(d->dir.path());
        sync::VaultSyncLocks locks;
        core::HookList wake;
        int woken = 0;
        wake.add([&] { ++woken; });
        account::LobbyJoinState slot;
        const sync::LobbyJoinPlace place{d->vault, d->db, root, d->files, locks, wake, slot};
        auto view = [&] {
            return sync::lobby_join_view(asker_lists, d->me.id, client(), kAskNow,
                                         [&](const std::string& grp, const sync::GrantPayload& p) {
                                             return sync::lobby_approval_apply(place, d->me, grp, p, "Laptop");
                                         });
        };
        turn();
        ASSERT_EQ(view().state, "compare");
        turn();
        const auto asks = waiting();
        ASSERT_EQ(asks.size(), 1U);
        sync::lobby_answer_run(true, sync_lock, member_lists, member(), client(), asks[0].rid);
        const auto done = view();
        EXPECT_EQ(done.by, "device");
        if (d == &twin) {
            EXPECT_EQ(done.state, "joined");
            EXPECT_TRUE(test::GroupDevices::member(*d));
            EXPECT_EQ(test::GroupDevices::key_of(*d), g.key);
            EXPECT_EQ(woken, 1);
            EXPECT_FALSE(slot.join);
        } else {
            EXPECT_EQ(done.state, "approved");
            EXPECT_FALSE(test::GroupDevices::key_of(*d));
            ASSERT_TRUE(slot.join);
            EXPECT_EQ(slot.join->key, g[0].vault.key());
            EXPECT_EQ(slot.join->epoch, g.key);
            EXPECT_EQ(slot.join->approver, "device");
            EXPECT_EQ(slot.join->group, group());
            EXPECT_NE(slot.join->roster.find(g[0].me.id), std::string::npos);
            EXPECT_EQ(woken, 0);
        }
        EXPECT_EQ(view().state, "none");
    }
}

TEST_F(LobbyJoin, ADenialFromAMemberWithACodeEndsTheRequest) {
    to_compare();
    const auto rid = waiting().at(0).rid;
    sync::lobby_answer_run(false, sync_lock, member_lists, member(), client(), rid);
    EXPECT_FALSE(sync::lobby_admission_take(g[0].db, sync::sync_now_ms()));
    const auto view = status();
    EXPECT_EQ(view.state, "denied");
    EXPECT_EQ(view.by, "device");
    EXPECT_TRUE(view.codes.empty());
    EXPECT_EQ(status().state, "none");
    EXPECT_TRUE(approvals.empty());
}

TEST_F(LobbyJoin, ARequestExpiresAfterFifteenMinutes) {
    turn();
    ask();
    EXPECT_EQ(status(kAskNow + 900'000).state, "waiting");
    EXPECT_EQ(status(kAskNow + 901'000).state, "expired");
    EXPECT_EQ(status(kAskNow + 902'000).state, "none");
    EXPECT_EQ(of_kind("request"), 0U);
}

TEST_F(LobbyJoin, AskingAgainOrCancellingWithdrawsTheRequest) {
    turn();
    ask(std::string(100, 'n'));
    ask("  Phone  ");
    ASSERT_EQ(of_kind("request"), 1U);
    for (auto& r : sync::relay_lobby_read(client())) {
        if (sync::lobby_kind_is(r.value, "request")) {
            EXPECT_EQ(r.value["name"], "Phone");
        }
    }
    {
        std::lock_guard hold(asker_lists.requests_mutex);
        EXPECT_EQ(asker_lists.requests.size(), 1U);
    }
    sync::lobby_requests_withdraw(asker_lists, asker.me.id, nullptr);  // signed out: nothing taken down
    EXPECT_EQ(of_kind("request"), 1U);
    EXPECT_EQ(status().state, "none");

    ask();
    const auto c = client();
    sync::lobby_requests_withdraw(asker_lists, asker.me.id, &c);
    EXPECT_EQ(of_kind("request"), 1U);  // only the one left from the signed-out cancel
}

TEST_F(LobbyJoin, ForgedNoncesAndGrantsAreIgnored) {
    turn();
    ask();
    const auto rid = [&] {
        std::lock_guard hold(asker_lists.requests_mutex);
        return asker_lists.requests.at(0).rid;
    }();
    core::Key hash{};
    // A nonce from a device that had no advert when the request was made gives no code.
    sync::sync_relay_post_lobby(client(),
                                {{"v", 1}, {"t", "nonce"}, {"rid", rid}, {"device", std::string(32, 'f')},
                                 {"nonce", std::string(64, 'a')}},
                                900, hash);
    EXPECT_EQ(status().state, "waiting");
    turn();
    ASSERT_EQ(status().state, "compare");
    // Grants that do not hold up: another key, not base64, sealed to another request.
    for (const auto& forged : {nlohmann::json{{"from_public", std::string(64, 'b')}, {"sealed", "AAAA"}},
                               nlohmann::json{{"from_public", core::hex(sync::device_public_own(g[0].files, g[0].me, g[0].vault))},
                                              {"sealed", "***"}},
                               nlohmann::json{{"from_public", core::hex(sync::device_public_own(g[0].files, g[0].me, g[0].vault))},
                                              {"sealed", "UlNUMQ=="}}}) {
        auto body = forged;
        body["v"] = 1;
        body["t"] = "grant";
        body["rid"] = rid;
        body["device"] = g[0].me.id;
        sync::sync_relay_post_lobby(client(), body, 900, hash);
    }
    // A denial from a device without a code changes nothing.
    sync::sync_relay_post_lobby(client(), {{"v", 1}, {"t", "denied"}, {"rid", rid}, {"device", std::string(32, 'f')}},
                                900, hash);
    EXPECT_EQ(status().state, "compare");
    EXPECT_TRUE(approvals.empty());
}

}  // namespace
}  // namespace ovik
