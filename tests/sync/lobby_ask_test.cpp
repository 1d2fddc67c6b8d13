// A whole lobby join between a member device and an asking device of this process, against the
// fake relay over real loopback HTTP: codes that agree on both sides, the grant, the denial,
// expiry and withdrawal, and two devices asking at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/base64.hpp"
#include "fakes/relay.hpp"
#include "group_devices_fixture.hpp"
#include "support/error_of.hpp"
#include "support/http_loop.hpp"
#include "sync/control/sealed_to_device.hpp"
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

// Two devices ask at once and the member approves them one after the other, in either order.
// Each asking device takes only the grant made for its own request: until its own approval it
// stays at "compare", whatever the other got, and the other's grant does not open for it, even
// posted again under its own request id.
TEST_F(LobbyJoin, TwoAsksAtOnceEachTakeOnlyTheirOwnApproval) {
    struct Joiner {
        std::string name;
        test::MailDevice device;
        sync::LobbyLists lists;  // each asks from a program of its own
        std::vector<sync::GrantPayload> approvals;
        Joiner(std::string shown, const std::filesystem::path& folder)
            : name(std::move(shown)), device(test::random_key(), folder) {}
    };
    const auto own_public = sync::device_public_own(g[0].files, g[0].me, g[0].vault);
    for (const bool laptop_first : {true, false}) {
        SCOPED_TRACE(laptop_first ? "the laptop approved first" : "the phone approved first");
        Joiner laptop{"Laptop", shared.path()}, phone{"Phone", shared.path()};
        auto view = [&](Joiner& j) {
            return sync::lobby_join_view(j.lists, j.device.me.id, client(), kAskNow,
                                         [&j](const std::string& grp, const sync::GrantPayload& p) {
                                             j.approvals.push_back(p);
                                             return sync::JoinView{"approved", grp, {}, p.by};
                                         });
        };
        // What the asking device holds of its request while it waits.
        auto request = [](Joiner& j) {
            std::lock_guard hold(j.lists.requests_mutex);
            return j.lists.requests.at(0);
        };
        turn();
        for (auto* j : {&laptop, &phone}) sync::lobby_ask(j->lists, j->device.me.id, client(), group(), j->name, kAskNow);
        const auto laptop_request = request(laptop), phone_request = request(phone);
        turn();
        for (auto* j : {&laptop, &phone}) ASSERT_EQ(view(*j).state, "compare");
        turn();

        // The member lists both asks apart, each with the code its own device shows.
        const auto asks = waiting();
        ASSERT_EQ(asks.size(), 2U);
        for (auto* j : {&laptop, &phone}) {
            const auto rid = request(*j).rid;
            const auto it = std::find_if(asks.begin(), asks.end(), [&](const sync::LobbyAsking& a) { return a.rid == rid; });
            ASSERT_NE(it, asks.end());
            EXPECT_EQ(it->name, j->name);
            EXPECT_EQ(view(*j).codes.at(0).code, it->code);
        }

        Joiner& first = laptop_first ? laptop : phone;
        Joiner& second = laptop_first ? phone : laptop;
        const auto& first_request = laptop_first ? laptop_request : phone_request;
        const auto& second_request = laptop_first ? phone_request : laptop_request;
        sync::lobby_answer_run(true, sync_lock, member_lists, member(), client(), first_request.rid);
        nlohmann::json grant;
        for (auto& r : sync::relay_lobby_read(client()))
            if (sync::lobby_kind_is(r.value, "grant") && r.value["rid"] == first_request.rid) grant = r.value;
        ASSERT_TRUE(grant.is_object());
        // The first device's grant opens for its own request key and context only.
        const auto sealed = core::base64_decode(grant["sealed"].get<std::string>());
        ASSERT_TRUE(sealed);
        sync::DeviceKeyPair other;
        other.secret = second_request.secret;
        other.public_key = second_request.public_key;
        for (const auto& context : {sync::lobby_grant_context(first_request.rid, first_request.public_key, own_public),
                                    sync::lobby_grant_context(second_request.rid, second_request.public_key, own_public)})
            EXPECT_EQ(test::error_of([&] { sync::open_sealed_to_device(other, own_public, sync::text_bytes(context), *sealed); }),
                      "not sealed for this device");
        // Posted again under the second request's id, it is passed over there.
        auto moved = grant;
        moved["rid"] = second_request.rid;
        core::Key hash{};
        sync::sync_relay_post_lobby(client(), moved, 900, hash);
        EXPECT_EQ(view(second).state, "compare");
        EXPECT_TRUE(second.approvals.empty());

        const auto approved = view(first);
        EXPECT_EQ(approved.state, "approved");
        EXPECT_EQ(approved.group, group());
        ASSERT_EQ(first.approvals.size(), 1U);
        EXPECT_EQ(view(first).state, "none");
        EXPECT_EQ(test::error_of([&] {
                      sync::lobby_answer_run(true, sync_lock, member_lists, member(), client(), first_request.rid);
                  }),
                  sync::kNoLongerWaitingText);
        // The second ask still waits on both sides, with the code compared before, and its own
        // approval reaches it.
        turn();
        const auto left = waiting();
        ASSERT_EQ(left.size(), 1U);
        EXPECT_EQ(left[0].rid, second_request.rid);
        const auto still = view(second);
        EXPECT_EQ(still.state, "compare");
        EXPECT_EQ(still.codes.at(0).code, left[0].code);
        sync::lobby_answer_run(true, sync_lock, member_lists, member(), client(), second_request.rid);
        EXPECT_EQ(view(second).state, "approved");
        ASSERT_EQ(second.approvals.size(), 1U);
        EXPECT_EQ(first.approvals.size(), 1U);
        for (auto* j : {&first, &second}) {
            EXPECT_TRUE(sync::vault_key_equals(g[0].vault, j->approvals[0].dek));
            EXPECT_EQ(j->approvals[0].epoch, g.key);
        }
        // One approval each was given, and no more.
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(sync::lobby_admission_take(g[0].db, sync::sync_now_ms()));
        EXPECT_FALSE(sync::lobby_admission_take(g[0].db, sync::sync_now_ms()));
        relay.sync().advance(901);
        turn();
        EXPECT_TRUE(waiting().empty());
    }
}

}  // namespace
}  // namespace ovik
