// Posting to the account lobby and keeping this device's advert there, against the fake relay
// over real loopback HTTP.
#include <gtest/gtest.h>

#include "core/hex.hpp"
#include "fakes/relay.hpp"
#include "storage/card_library_fixture.hpp"
#include "support/error_of.hpp"
#include "support/http_loop.hpp"
#include "support/manual_clock.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/lobby/lobby_post.hpp"
#include "sync/lobby/lobby_records.hpp"
#include "sync/commands/lobby_commands.hpp"
#include "account/account_ctx.hpp"
#include "core/runtime.hpp"

namespace ovik {
namespace {

using Json = nlohmann::json;

// Times are milliseconds passed in as plain numbers, so a test can put a refresh exactly on an age
// limit.
constexpr std::int64_t kPostNow = 1'800'000'000'000;
constexpr std::int64_t kPostDay = 86'400'000;

// Googletest builds a new fixture for each test, so no advert or row carries over. clock must stay
// declared before window, which is built from it.
struct LobbyPosting : ::testing::Test {
    fakes::FakeRelay relay;
    test::CardLibrary lib;
    test::ManualClock clock;
    sync::RelaySlowDown window{clock};

    // Replacing exactly two characters counts on the base starting with ws. The client gets the
    // address of window, so it must not be used once the fixture is gone.
    sync::RelayClient client() {
        std::string base = relay.base();
        base.replace(0, 2, "http");  // ws://127.0.0.1:PORT -> http://127.0.0.1:PORT
        return sync::RelayClient{&test::shared_http_loop().http, base, "access-token", &window};
    }
    std::size_t requests() { return relay.sync().requests().size(); }

    sync::AdvertSpec spec(std::string name = "Desk") {
        sync::AdvertSpec s;
        s.device = std::string(32, 'd');
        s.public_key.fill(3);
        s.name = std::move(name);
        s.group = std::string(32, 'g');
        s.since = 1000;
        return s;
    }
    // Empty both when no row is stored and when lobby_posted_read refuses it. A row that is not
    // JSON makes Json::parse throw instead, so a damaged row has to be replaced before this is
    // called.
    std::optional<sync::LobbyPosted> kept() {
        const auto text = sync::sync_state_fetch(lib.db, sync::kLobbyAdvertKey);
        return text ? sync::lobby_posted_read(Json::parse(*text)) : std::nullopt;
    }
    // The lobby is read just before the call and passed in, so the advert counts as listed only if
    // the relay returned it then. True means a new advert was posted.
    bool refresh(const sync::AdvertSpec& s, std::int64_t now) {
        const auto c = client();
        return sync::lobby_advert_refresh(lib.db, c, s, now, sync::relay_lobby_read(c));
    }
};

TEST_F(LobbyPosting, TakingARecordDownChecksItsIdAndSecret) {
    const auto c = client();
    const auto posted = sync::lobby_post(c, Json{{"v", 1}}, 900);
    EXPECT_EQ(relay.sync().lobby_size(), 1U);

    // Each bad id goes with the right secret, so only the id can cause the refusal.
    for (const std::string& bad : {std::string{}, std::string(129, 'a'), std::string("a.b"), std::string("a/b"),
                                  std::string("caf\xc3\xa9")}) {
        const auto before = requests();
        EXPECT_EQ(test::error_of([&] { sync::lobby_request(c, bad, posted.secret); }), "not a lobby record") << bad;
        // An unchanged count proves that the id is refused before any HTTP request is made.
        EXPECT_EQ(requests(), before);
    }
    auto wrong = posted.secret;
    wrong[0] ^= 1;
    EXPECT_EQ(test::error_of([&] { sync::lobby_request(c, posted.id, wrong); }), "relay_forbidden");
    sync::lobby_request(c, posted.id, posted.secret);
    EXPECT_EQ(relay.sync().lobby_size(), 0U);
    sync::lobby_request(c, posted.id, posted.secret);  // gone already: done
    // Only the secret's hash travelled with the post.
    for (const auto& r : relay.sync().requests()) {
        if (r.method == "POST") {
            EXPECT_EQ(r.header("x-qel-del").size(), 64U);
        }
    }
}

TEST_F(LobbyPosting, AdvertIsPostedAgainOnlyWhenChangedOldOrUnlisted) {
    EXPECT_TRUE(refresh(spec(), kPostNow));
    const auto first = kept();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->at, kPostNow);
    // The secret is kept as 64 hex digits because taking the record down needs it later; lobby_key
    // below turns it back into a key.
    EXPECT_EQ(first->del.size(), 64U);
    const auto lobby = sync::relay_lobby_read(client());
    ASSERT_EQ(lobby.size(), 1U);
    EXPECT_EQ(lobby[0].id, first->id);
    EXPECT_EQ(lobby[0].value,
              (Json{{"v", 1}, {"t", "member"}, {"device", spec().device}, {"public", core::hex(spec().public_key)},
                    {"name", "Desk"}, {"group", spec().group}, {"since", 1000}, {"at", kPostNow}}));

    struct Step {
        const char* what;
        std::string name;
        std::int64_t now;
        bool posts;
    };
    // The steps build on each other, because age counts from the latest post. 25 days are 25 *
    // 86'400'000 = 2'160'000'000 ms, and an advert of exactly that age is posted again. That
    // restarts the age, so the next step sees an advert 1 ms old and posts nothing, while the
    // rename posts at an age of 2 ms.
    const std::vector<Step> steps{
        {"unchanged and listed", "Desk", kPostNow + kPostDay, false},
        {"24 days old", "Desk", kPostNow + 24 * kPostDay, false},
        {"one ms before 25 days", "Desk", kPostNow + 2'159'999'999, false},
        {"exactly 25 days old", "Desk", kPostNow + 2'160'000'000, true},
        {"fresh again", "Desk", kPostNow + 2'160'000'000 + 1, false},
        {"renamed", "Study", kPostNow + 2'160'000'000 + 2, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        const auto before = kept();
        EXPECT_EQ(refresh(spec(s.name), s.now), s.posts);
        const auto after = sync::relay_lobby_read(client());
        // The old advert is taken down once the new one is kept.
        ASSERT_EQ(after.size(), 1U);
        EXPECT_EQ(after[0].id, kept()->id);
        EXPECT_EQ(kept()->id != before->id, s.posts);
    }

    // Unlisted: the relay no longer has it.
    const auto c = client();
    // This removes the record from the relay but leaves the local row, which now names an id that
    // is no longer listed.
    sync::lobby_request(c, kept()->id, *sync::lobby_key(Json{{"k", kept()->del}}, "k"));
    // The name is unchanged and the advert is 1 ms old, so the empty listing is the only reason
    // left to post.
    EXPECT_TRUE(sync::lobby_advert_refresh(lib.db, c, spec("Study"), kPostNow + 2'160'000'003, {}));
    EXPECT_EQ(relay.sync().lobby_size(), 1U);
}

TEST_F(LobbyPosting, DamagedRowIsPostedAfreshAndAFailedStoreKeepsTheOldAdvert) {
    // The text breaks off inside the object and cannot be parsed; the refresh treats it like no
    // advert and overwrites it.
    sync::sync_state_set(lib.db, sync::kLobbyAdvertKey, "{\"id\":");
    EXPECT_TRUE(refresh(spec(), kPostNow));
    const auto old = kept();
    ASSERT_TRUE(old);

    // Two triggers cover a store that inserts as well as one that updates. They come after the
    // first refresh, which has to store its own row.
    lib.exec("CREATE TRIGGER no_rows BEFORE INSERT ON sync_state BEGIN SELECT RAISE(ABORT, 'refused'); END;"
             "CREATE TRIGGER no_updates BEFORE UPDATE ON sync_state BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_NE(test::error_of([&] { refresh(spec("Study"), kPostNow + 1); }), "<no error>");
    EXPECT_EQ(kept(), old);
    // The new advert is on the relay beside the old one, which was not taken down.
    const auto lobby = sync::relay_lobby_read(client());
    // The order is post, store, take down. A failure at the store leaves two records, and the row
    // still holds the id and secret of the old one.
    ASSERT_EQ(lobby.size(), 2U);
    EXPECT_EQ(lobby[0].id, old->id);
}

TEST_F(LobbyPosting, RemovingTheAdvertTakesItDownWhenItCan) {
    EXPECT_TRUE(refresh(spec(), kPostNow));
    sync::lobby_advert_remove(lib.db, nullptr);
    EXPECT_FALSE(kept());
    EXPECT_EQ(relay.sync().lobby_size(), 1U);  // lapses by its lifetime

    // 30 days are 2'592'000 seconds, so one more drops the leftover record. Otherwise the last
    // count would be 1, not 0.
    relay.sync().advance(2'592'001);
    EXPECT_TRUE(refresh(spec(), kPostNow));
    const auto c = client();
    sync::lobby_advert_remove(lib.db, &c);
    EXPECT_FALSE(kept());
    EXPECT_EQ(relay.sync().lobby_size(), 0U);
    sync::lobby_advert_remove(lib.db, &c);  // nothing kept: nothing to do
}

TEST_F(LobbyPosting, SignedOutTheLobbyAsksToSignInAndLeavingOnlyForgetsTheAdvert) {
    EXPECT_TRUE(refresh(spec(), kPostNow));
    core::Runtime rt;
    core::HttpEngine http{rt};
    account::QelSession session;
    const account::AccountCtx c{rt, http, lib.v.vault, lib.db, session, core::endpoints().account};
    EXPECT_EQ(test::error_of([&] { sync::lobby_relay_client(c); }), sync::kLobbySignInText);
    EXPECT_FALSE(sync::lobby_relay_client_or_none(c));
    const auto before = requests();
    // The row goes although no client can be had, as with lobby_advert_remove and a null client.
    sync::lobby_leave(c);
    EXPECT_FALSE(kept());
    EXPECT_EQ(requests(), before);
    EXPECT_EQ(relay.sync().lobby_size(), 1U);  // lapses by its lifetime
    rt.shutdown();
}

TEST(LobbyRequests, OnlyWellFormedRequestsOfTheGroupAreTaken) {
    const std::string g(32, 'g');
    std::vector<sync::LobbyRecord> lobby;
    // The version must be the integer 1. In nlohmann::json 1.0 == 1 holds, so comparing values
    // alone would let the second body through.
    for (const auto& body : {Json{{"v", 1}, {"t", "request"}, {"group", g}, {"n", 1}},
                             Json{{"v", 1.0}, {"t", "request"}, {"group", g}},
                             Json{{"v", "1"}, {"t", "request"}, {"group", g}},
                             Json{{"v", 1}, {"t", "nonce"}, {"group", g}},
                             Json{{"v", 1}, {"t", "request"}, {"group", std::string(32, 'h')}},
                             Json{{"v", 1}, {"t", "request"}, {"group", 5}},
                             Json::array({1}),
                             Json{{"v", 1}, {"t", "request"}, {"group", g}, {"n", 2}}})
        lobby.push_back(sync::LobbyRecord{"id", body});
    const auto got = sync::lobby_requests_for(lobby, g);
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0]["n"], 1);
    EXPECT_EQ(got[1]["n"], 2);
    EXPECT_TRUE(sync::lobby_requests_for(lobby, std::nullopt).empty());
    // A group that is no text counts as the empty group.
    ASSERT_EQ(sync::lobby_requests_for(lobby, std::string{}).size(), 1U);
    EXPECT_EQ(sync::lobby_requests_for(lobby, std::string{})[0]["group"], 5);
}

}  // namespace
}  // namespace ovik
