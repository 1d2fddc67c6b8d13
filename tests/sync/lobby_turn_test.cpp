// A member's lobby turn and its answers, against the fake relay over real loopback HTTP: the
// asking side is played by the test with its own request key and nonce.
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/hex.hpp"
#include "core/random.hpp"
#include "fakes/relay.hpp"
#include "group_devices_fixture.hpp"
#include "storage/settings_store.hpp"
#include "support/error_of.hpp"
#include "support/http_loop.hpp"
#include "sync/control/sealed_to_device.hpp"
#include "sync/lobby/lobby_answer.hpp"
#include "sync/lobby/lobby_keys.hpp"
#include "sync/lobby/lobby_turn.hpp"

namespace ovik {
namespace {

using Json = nlohmann::json;

constexpr std::int64_t kTurnNow = 1'800'000'000'000;

// One asking device's request as the test makes it.
struct Asker {
    core::Key secret{}, public_key{}, nonce{};
    std::string rid;
    // public_key can only be derived once secret is filled. Askers differ in rid, keys and nonce
    // but send the same device id, so their requests are told apart by rid.
    explicit Asker(char c) : rid(32, c) {
        core::random_bytes(secret);
        public_key = sync::device_public_key(secret);
        core::random_bytes(nonce);
    }
    // Only the commitment to the nonce goes out here and the nonce itself follows in reveal, so
    // the asking side is bound to it before it sees the member's nonce.
    Json request(const std::string& group) const {
        return Json{{"v", 1},      {"t", "request"}, {"rid", rid},   {"device", std::string(32, 'e')},
                    {"public", core::hex(public_key)}, {"commit", core::hex(sync::lobby_commit(public_key, nonce))},
                    {"name", "Laptop"}, {"group", group}, {"at", kTurnNow}};
    }
    // The nonce is a parameter so that a test can also reveal one that does not match the commit.
    Json reveal(const std::vector<std::string>& members, const core::Key& revealed) const {
        return Json{{"v", 1}, {"t", "reveal"}, {"rid", rid}, {"nonce", core::hex(revealed)}, {"members", members}};
    }
};

// lists lives as long as the fixture and carries the asks from one turn to the next, while the
// client and context are made anew for each call. changes counts how often a turn reports
// something new to show.
struct LobbyTurn : ::testing::Test {
    fakes::FakeRelay relay;
    test::GroupDevices g{1};
    test::ManualClock clock;
    sync::RelaySlowDown window{clock};
    sync::LobbyLists lists;
    std::mutex sync_lock;
    int changes = 0;

    sync::RelayClient client() {
        std::string base = relay.base();
        base.replace(0, 2, "http");
        return sync::RelayClient{&test::shared_http_loop().http, base, "access-token", &window};
    }
    sync::LobbyCtx ctx() { return sync::LobbyCtx{g[0].vault, g[0].db, g[0].files, g[0].me, sync::vault_scope_read()}; }
    void turn(std::int64_t now = kTurnNow) {
        sync::lobby_turn(lists, ctx(), client(), now, [&] { ++changes; });
    }
    // The id is derived here rather than read from an advert, so a test can address a request to
    // the group before the first turn has posted one.
    std::string group() {
        const auto keys = sync::derive_group_key(g[0].vault, g.key, sync::vault_scope_read()(g[0].db));
        return sync::derive_lobby_key(g[0].vault, keys);
    }
    void post(const Json& body) {
        core::Key hash{};
        sync::sync_relay_post_lobby(client(), body, 900, hash);
    }
    std::vector<Json> of_kind(const std::string& t) {
        std::vector<Json> out;
        // Tests also post an array and a text, on which value() would throw, so the type is
        // checked first.
        for (auto& r : sync::relay_lobby_read(client()))
            if (r.value.is_object() && r.value.value("t", "") == t) out.push_back(r.value);
        return out;
    }
    // The lock guards asks while they are read. A plus sign marks an ask whose reveal was
    // accepted.
    std::vector<std::string> held() {
        std::vector<std::string> out;
        std::lock_guard hold(lists.asks_mutex);
        for (const auto& a : lists.asks) out.push_back(a.rid + (a.ready ? "+" : ""));
        return out;
    }
    core::Key own_public() { return sync::device_public_own(g[0].files, g[0].me, g[0].vault); }
    // The nonce this member posted for `rid`.
    core::Key member_nonce(const std::string& rid) {
        for (auto& n : of_kind("nonce"))
            if (n["rid"] == rid) return *sync::key_from_hex(n["nonce"].get<std::string>());
        ADD_FAILURE() << "no nonce for " << rid;
        return {};
    }
    void answer(bool ok, const std::string& rid) { sync::lobby_answer_run(ok, sync_lock, lists, ctx(), client(), rid); }
};

TEST_F(LobbyTurn, TenRequestsTakeUpEightAndBadOnesNever) {
    const auto grp = group();
    for (char c = 'a'; c < 'a' + 10; ++c) post(Asker(c).request(grp));
    // The bad records have a rid one character short, a commit that is not hex, a different group,
    // or a body that is no object.
    auto short_rid = Asker('x').request(grp);
    short_rid["rid"] = std::string(31, 'x');
    auto bad_commit = Asker('y').request(grp);
    bad_commit["commit"] = std::string(64, 'z');
    auto other_group = Asker('w').request(std::string(32, '0'));
    for (const auto& bad : {short_rid, bad_commit, other_group, Json::array({1}), Json("text")}) post(bad);

    turn();
    // Ten valid requests meet a limit of eight, and each one taken up posts a nonce record.
    EXPECT_EQ(held().size(), 8U);
    EXPECT_EQ(of_kind("nonce").size(), 8U);
    EXPECT_EQ(of_kind("member").size(), 1U);  // the advert
    EXPECT_EQ(changes, 1);                     // the groups view shows this device's group
    for (const auto& n : of_kind("nonce")) EXPECT_EQ(n["device"], g[0].me.id);

    // The same lobby again: nothing new is taken up, nothing is raised.
    turn();
    EXPECT_EQ(held().size(), 8U);
    EXPECT_EQ(of_kind("nonce").size(), 8U);
    EXPECT_EQ(changes, 1);
}

TEST_F(LobbyTurn, RevealMakesAnAskReadyOnlyWhenItMatchesAndNamesThisDevice) {
    const auto grp = group();
    const Asker a('a');
    post(a.request(grp));
    turn();
    ASSERT_EQ(held(), std::vector<std::string>{a.rid});

    core::Key wrong = a.nonce;
    wrong[0] ^= 1;
    // Each of these three reveals fails for one reason: a nonce one bit off the commit, a member
    // list without this device, and version 2.
    post(a.reveal({g[0].me.id}, wrong));
    post(a.reveal({std::string(32, 'f')}, a.nonce));
    auto v2 = a.reveal({g[0].me.id}, a.nonce);
    v2["v"] = 2;
    post(v2);
    turn();
    EXPECT_EQ(held(), std::vector<std::string>{a.rid});
    EXPECT_TRUE(sync::lobby_asks_view(lists, g[0].me.id, own_public()).empty());

    // The bad reveals are still listed under the same rid, so they must not keep a later good one
    // from being found.
    post(a.reveal({std::string(32, 'f'), g[0].me.id}, a.nonce));
    const int before = changes;
    turn();
    EXPECT_EQ(held(), std::vector<std::string>{a.rid + "+"});
    EXPECT_EQ(changes, before + 1);
    const auto view = sync::lobby_asks_view(lists, g[0].me.id, own_public());
    ASSERT_EQ(view.size(), 1U);
    EXPECT_EQ(view[0].name, "Laptop");
    // The asking side computes the same code from the same four values.
    EXPECT_EQ(view[0].code, sync::lobby_code(a.public_key, own_public(), a.nonce, member_nonce(a.rid)));
}

TEST_F(LobbyTurn, AsksLapseFifteenMinutesAfterTheyWereTakenUp) {
    const Asker a('a');
    post(a.request(group()));
    turn(kTurnNow);
    ASSERT_EQ(held().size(), 1U);
    // The schedule's count of asks waiting for an answer lapses with them.
    EXPECT_EQ(sync::lobby_asks_waiting(lists, kTurnNow + 900'000), 1U);
    // Counting past the limit does not drop the ask: the turn at exactly 900'000 below still finds
    // it.
    EXPECT_EQ(sync::lobby_asks_waiting(lists, kTurnNow + 900'001), 0U);
    const auto first = member_nonce(a.rid);
    turn(kTurnNow + 900'000);
    EXPECT_EQ(held().size(), 1U);
    // A held ask keeps its nonce, since a new one would change the code both sides compute.
    EXPECT_EQ(member_nonce(a.rid), first);
    // Dropped and its nonce record taken down; the request, still listed, is taken up afresh.
    turn(kTurnNow + 900'001);
    ASSERT_EQ(of_kind("nonce").size(), 1U);
    EXPECT_NE(member_nonce(a.rid), first);
    {
        // The block releases the mutex before the next turn, which works on the same list.
        std::lock_guard hold(lists.asks_mutex);
        ASSERT_EQ(lists.asks.size(), 1U);
        // The age runs from when the ask was taken up, not from the at in the request, which is
        // still kTurnNow.
        EXPECT_EQ(lists.asks[0].at, kTurnNow + 900'001);
    }
    // Once the request leaves the lobby, so does the ask.
    relay.sync().advance(901);
    // The request was posted for 900 seconds and has lapsed. The ask is only 1 ms old, so it goes
    // for want of its record, not for its age.
    turn(kTurnNow + 900'002);
    EXPECT_TRUE(held().empty());
    EXPECT_EQ(sync::lobby_asks_waiting(lists, kTurnNow + 900'002), 0U);
}

TEST_F(LobbyTurn, GrantOpensOnlyUnderItsContextAndAnAskIsAnsweredOnce) {
    const auto grp = group();
    const Asker a('a'), b('b');
    post(a.request(grp));
    post(b.request(grp));
    turn();
    EXPECT_EQ(test::error_of([&] { answer(true, a.rid); }), sync::kNoLongerWaitingText);  // not ready yet
    post(a.reveal({g[0].me.id}, a.nonce));
    post(b.reveal({g[0].me.id}, b.nonce));
    turn();

    answer(true, a.rid);
    const auto grants = of_kind("grant");
    ASSERT_EQ(grants.size(), 1U);
    const auto& grant = grants[0];
    EXPECT_EQ(grant["from_public"], core::hex(own_public()));
    const auto sealed = core::base64_decode(grant["sealed"].get<std::string>());
    ASSERT_TRUE(sealed);
    sync::DeviceKeyPair asker;
    asker.secret = a.secret;
    asker.public_key = a.public_key;
    // The context ties the grant to one request and both public keys; the sealing and the opening
    // side must build the same text.
    const auto right = sync::lobby_grant_context(a.rid, a.public_key, own_public());
    const auto opened = sync::open_sealed_to_device(asker, own_public(), sync::text_bytes(right), *sealed);
    const auto payload = sync::grant_payload_read(std::string(opened.begin(), opened.end()));
    ASSERT_TRUE(payload);
    EXPECT_TRUE(sync::vault_key_equals(g[0].vault, payload->dek));
    EXPECT_EQ(payload->epoch, g.key);
    EXPECT_EQ(payload->roster.size(), 1U);
    // One context changes only the rid, the other only the asker's public key. Either is enough to
    // make opening fail, although the key pair is right.
    for (const auto& other : {sync::lobby_grant_context(b.rid, a.public_key, own_public()),
                              sync::lobby_grant_context(a.rid, b.public_key, own_public())}) {
        EXPECT_EQ(test::error_of([&] { sync::open_sealed_to_device(asker, own_public(), sync::text_bytes(other), *sealed); }),
                  "not sealed for this device");
    }

    // Answered: a second answer fails, the nonce record is gone, and the next turn leaves it be.
    EXPECT_EQ(test::error_of([&] { answer(true, a.rid); }), sync::kNoLongerWaitingText);
    EXPECT_EQ(test::error_of([&] { answer(false, a.rid); }), sync::kNoLongerWaitingText);
    turn();
    // The answer to a leaves b ready, and the one nonce record left is b's.
    EXPECT_EQ(held(), std::vector<std::string>{b.rid + "+"});
    EXPECT_EQ(of_kind("nonce").size(), 1U);

    // While the gate holds the vault a denial still works; a grant does not.
    storage::settings_write(g[0].db, g[0].vault, "ovik_account", "x");
    // The refused grant leaves the ask waiting, so it can still be denied next.
    EXPECT_EQ(test::error_of([&] { answer(true, b.rid); }), sync::kGateOffText);
    answer(false, b.rid);
    const auto denied = of_kind("denied");
    ASSERT_EQ(denied.size(), 1U);
    // Comparing the whole record shows that a denial carries no key material.
    EXPECT_EQ(denied[0], (Json{{"v", 1}, {"t", "denied"}, {"rid", b.rid}, {"device", g[0].me.id}}));
}

TEST_F(LobbyTurn, SignedOutDoesNothingAndLeavingTheGroupTakesTheAdvertDown) {
    // Having no client stands for being signed out: the turn makes no request and reports no
    // change.
    sync::lobby_turn(lists, ctx(), std::nullopt, kTurnNow, [&] { ++changes; });
    EXPECT_EQ(relay.sync().requests().size(), 0U);
    EXPECT_EQ(changes, 0);

    post(Asker('a').request(group()));
    turn();
    EXPECT_EQ(held().size(), 1U);
    EXPECT_EQ(of_kind("member").size(), 1U);
    sync::sync_group_settings_clear(g[0].db);
    turn();
    // Without a group the turn drops the held asks and takes the advert down, reported as one
    // change. The turn after it finds nothing left to do.
    EXPECT_TRUE(held().empty());
    EXPECT_TRUE(of_kind("member").empty());
    EXPECT_EQ(changes, 2);
    turn();
    EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace ovik
