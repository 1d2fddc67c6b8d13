// The account session on the loopback service and the real sealed store: sign-in, the token's
// renewal rules, the background retry, the healing write, sign-out and the save-first order.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "account/qel_sign_in.hpp"
#include "account/qel_token.hpp"
#include "account/account_bench.hpp"
#include "storage/settings_store.hpp"

using namespace ovik;
using namespace ovik::account;
using test::AccountBench;
using test::failure;

namespace {

struct Signed : AccountBench {
    Signed() { call(qel_sign_in_password, std::string(" ada@example.org "), std::string("correct horse")); }
    Stored stored() { return *session_load(lib.v.vault, lib.db); }
    // A trigger that refuses every write of the settings table, until dropped.
    void block_writes(bool on) {
        lib.exec(on ? "CREATE TRIGGER block_ins BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT,'writes blocked'); END;"
                      "CREATE TRIGGER block_upd BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT,'writes blocked'); END;"
                    : "DROP TRIGGER block_ins; DROP TRIGGER block_upd;");
    }
    std::size_t refreshes() { return svc.count("/api/auth/refresh"); }
};

}  // namespace

TEST(AccountSession, PasswordSignInStoresOneSealedRecordAndAnswersItsView) {
    Signed s;
    auto raw = s.lib.count("SELECT COUNT(*) FROM settings WHERE key='qel_account'");
    EXPECT_EQ(raw, 1);
    Stored rec = s.stored();
    EXPECT_EQ(rec.via, "password");
    EXPECT_EQ(rec.tier, "plus");  // from /me
    EXPECT_EQ(rec.account["email"], "ada@example.org");
    // The stored value is sealed: the refresh token is nowhere in the table's clear text.
    {
        auto conn = s.lib.db.lock();
        auto stmt = conn->prepare("SELECT blob FROM settings WHERE key='qel_account'");
        ASSERT_TRUE(stmt.step());
        EXPECT_EQ(stmt.get_text(0).find(rec.refresh), std::string::npos);
    }

    auto info = s.call(qel_account_info);
    EXPECT_EQ(info.dump().find(rec.access), std::string::npos);
    EXPECT_EQ(info["via"], "password");
    EXPECT_TRUE(info["ended"].is_null());
}

TEST(AccountSession, SignInRefusalsBecomeWords) {
    AccountBench b;
    EXPECT_EQ(failure([&] { b.call(qel_sign_in_password, std::string("ada@example.org"), std::string("wrong")); }),
              "invalid_credentials");
    EXPECT_EQ(failure([&] { b.call(qel_sign_up, std::string("nobody"), std::string("long enough"), std::optional<std::string>()); }),
              "bad_email");
    b.svc.script("POST", "/api/auth/signup", 429, "{}");
    EXPECT_EQ(failure([&] { b.call(qel_sign_up, std::string("a@b.c"), std::string("long enough"), std::optional<std::string>()); }),
              "too_many_attempts");
    b.svc.script("POST", "/api/auth/verify/resend", 429, "{}");
    EXPECT_EQ(failure([&] { b.call(qel_resend_signup, std::string("a@b.c")); }), "rate_limited");
    // Nothing was stored by the refusals.
    EXPECT_TRUE(b.call(qel_account_info).is_null());
    // Sign-up sends all three members, the display name empty when none is given.
    b.svc.unscript("POST", "/api/auth/signup");
    b.call(qel_sign_up, std::string(" new@b.c "), std::string("long enough"), std::optional<std::string>());
    auto last = b.svc.requests().back();
    EXPECT_EQ(nlohmann::json::parse(last.body), (nlohmann::json{{"displayName", ""}, {"email", "new@b.c"}, {"password", "long enough"}}));
    EXPECT_FALSE(last.header("authorization"));
}

TEST(AccountSession, FreshTokenIsAnsweredWithoutARequestAndRenewedWhenStale) {
    Signed s;
    const std::string first = s.stored().access;
    EXPECT_EQ(s.call(qel_access_token, std::optional<std::string>()), first);
    EXPECT_EQ(s.refreshes(), 0u);
    // Named stale: renewed even long before expiry; the pair rotates.
    const std::string second = s.call(qel_access_token, std::optional<std::string>(first));
    EXPECT_NE(second, first);
    EXPECT_EQ(s.refreshes(), 1u);
    EXPECT_EQ(s.stored().access, second);
    // An older token named stale renews nothing.
    EXPECT_EQ(s.call(qel_access_token, std::optional<std::string>(first)), second);
    EXPECT_EQ(s.refreshes(), 1u);
    // Near expiry (within the margin) renews.
    s.clock.advance(std::chrono::seconds(900 - 100));
    EXPECT_NE(s.call(qel_access_token, std::optional<std::string>()), second);
    EXPECT_EQ(s.refreshes(), 2u);
}

// The token reads the row each time: a record written by another path, or the same sealed
// text under another key, is answered as the store and the key now say.
TEST(AccountSession, TokenFollowsTheStoredRowAndTheVaultKey) {
    Signed s;
    const Stored first = s.stored();
    const auto sealed = [&s] { return *storage::settings_read_sealed(s.lib.db, kSessionKey); };
    const std::string first_sealed = sealed();
    auto token = [&s] { return s.call(qel_access_token, std::optional<std::string>()); };
    EXPECT_EQ(token(), first.access);

    Stored other = first;
    other.access = "written.elsewhere.token";
    session_save(s.lib.v.vault, s.lib.db, other);
    EXPECT_EQ(token(), other.access);
    // The earlier row put back by plain SQL, byte for byte.
    s.lib.exec("UPDATE settings SET blob='" + first_sealed + "' WHERE key='qel_account'");
    EXPECT_EQ(token(), first.access);

    const core::Key key = s.lib.v.vault.key();
    s.lib.lock_vault();
    EXPECT_EQ(failure(token), "vault is locked");
    s.lib.v.vault.install(test::random_key());
    EXPECT_EQ(failure(token), "decryption failed (wrong key or corrupt data)");
    s.lib.v.vault.install(key);
    EXPECT_EQ(token(), first.access);
    EXPECT_EQ(s.refreshes(), 0u);
}

TEST(AccountSession, ConcurrentStaleCallersCauseOneRefresh) {
    Signed s;
    const std::string stale = s.stored().access;
    s.svc.set_refresh_delay(std::chrono::milliseconds(200));
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 4; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return s.call(qel_access_token, std::optional<std::string>(stale)); }));
    std::set<std::string> answers;
    for (auto& f : calls) answers.insert(f.get());
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_NE(*answers.begin(), stale);
    EXPECT_EQ(s.refreshes(), 1u);
}

TEST(AccountSession, RefusedRefreshEndsTheSession) {
    Signed s;
    s.svc.set_refresh_refuses(true);
    const std::string stale = s.stored().access;
    EXPECT_EQ(failure([&] { s.call(qel_access_token, std::optional<std::string>(stale)); }), "session_ended");
    EXPECT_EQ(s.stored().ended, "signed_out");
    EXPECT_EQ(failure([&] { s.call(qel_access_token, std::optional<std::string>()); }), "session_ended");
    EXPECT_EQ(s.refreshes(), 1u);
    EXPECT_EQ(s.call(qel_account_info)["ended"], "signed_out");
}

TEST(AccountSession, PassingFailureKeepsTheTokenThenBacksOffWithOneBackgroundTask) {
    Signed s;
    s.session.background_wait = std::chrono::hours(1);  // the task waits; it must exist once
    s.svc.set_refresh_status(500);
    const std::string token = s.stored().access;
    s.clock.advance(std::chrono::seconds(900 - 60));  // within the margin, before expiry
    EXPECT_EQ(s.call(qel_access_token, std::optional<std::string>()), token);
    EXPECT_EQ(s.refreshes(), 1u);
    EXPECT_TRUE(s.session.background.load());
    // Within 60 s nothing is tried, even past expiry and named stale.
    s.clock.advance(std::chrono::seconds(59));
    EXPECT_EQ(s.call(qel_access_token, std::optional<std::string>(token)), token);
    EXPECT_EQ(s.refreshes(), 1u);
    // Then a failure past expiry is "unreachable", and no second background task starts.
    s.clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(failure([&] { s.call(qel_access_token, std::optional<std::string>()); }), "unreachable");
    EXPECT_EQ(s.refreshes(), 2u);
    EXPECT_TRUE(s.session.background.load());
}

TEST(AccountSession, BackgroundTaskRenewsAfterItsPause) {
    Signed s;
    s.svc.set_refresh_status(500);
    const std::string token = s.stored().access;
    EXPECT_EQ(failure([&] { s.call(qel_access_token, std::optional<std::string>(token)); }), "unreachable");
    s.svc.set_refresh_status(0);
    for (int i = 0; i < 200 && s.session.background.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(s.session.background.load());
    EXPECT_EQ(s.refreshes(), 2u);
    EXPECT_NE(s.stored().access, token);
}

TEST(AccountSession, FailedWriteAfterRenewalIsHealedByTheNextSync) {
    Signed s;
    const std::string stale = s.stored().access;
    s.block_writes(true);
    const std::string renewed = s.call(qel_access_token, std::optional<std::string>(stale));
    s.block_writes(false);
    EXPECT_EQ(s.stored().access, stale);  // the store still holds the old pair
    // The live record is written back by the next reader.
    auto synced = session_sync(s.lib.v.vault, s.lib.db, s.session);
    ASSERT_TRUE(synced);
    EXPECT_EQ(synced->first.access, renewed);
    EXPECT_EQ(synced->second, synced->first.refresh);
    EXPECT_EQ(s.stored().access, renewed);
}

TEST(AccountSession, SignOutDeletesTheRecordEvenWhenTheServiceIsUnreachable) {
    Signed s;
    s.call(qel_sign_out);
    EXPECT_TRUE(s.call(qel_account_info).is_null());
    EXPECT_EQ(s.svc.count("/api/auth/logout"), 1u);
    EXPECT_EQ(failure([&] { s.call(qel_access_token, std::optional<std::string>()); }), "not_signed_in");
    s.call(qel_sign_out);  // nothing stored: still null, nothing sent
    EXPECT_EQ(s.svc.count("/api/auth/logout"), 1u);

    Signed t;
    t.svc.server().stop();
    t.call(qel_sign_out);
    EXPECT_FALSE(session_load(t.lib.v.vault, t.lib.db));
}

TEST(AccountSession, ANewSignInIsSavedBeforeTheReplacedOneIsSignedOut) {
    Signed s;
    const Stored before = s.stored();
    // The save fails: the previous session stays stored and is not signed out.
    s.block_writes(true);
    EXPECT_EQ(failure([&] { s.call(qel_sign_in_password, std::string("ada@example.org"), std::string("correct horse")); }),
              "writes blocked");
    s.block_writes(false);
    EXPECT_EQ(s.svc.count("/api/auth/logout"), 0u);
    EXPECT_EQ(s.stored().refresh, before.refresh);
    // It still works: its refresh token was not revoked.
    EXPECT_NE(s.call(qel_access_token, std::optional<std::string>(before.access)), before.access);
    // A sign-in that saves signs the replaced live session out, with its tokens.
    const Stored live = s.stored();
    s.call(qel_sign_in_password, std::string("ada@example.org"), std::string("correct horse"));
    ASSERT_EQ(s.svc.count("/api/auth/logout"), 1u);
    auto logout = s.svc.requests().back();
    EXPECT_EQ(logout.header("authorization"), "Bearer " + live.access);
    EXPECT_EQ(nlohmann::json::parse(logout.body)["refreshToken"], live.refresh);
}

TEST(AccountSession, CompanionTokenSignInAndVerificationMail) {
    AccountBench b;
    b.svc.add_ovik_token("ovik-1", "zoe@example.org", false);
    EXPECT_EQ(failure([&] { b.call(qel_sign_in_ovik, std::string("ovik-1"), std::optional<bool>(true)); }), "not_linked");
    EXPECT_EQ(failure([&] { b.call(qel_sign_in_ovik, std::string("bad"), std::optional<bool>()); }), "ovik_expired");
    auto info = b.call(qel_sign_in_ovik, std::string("ovik-1"), std::optional<bool>());
    EXPECT_EQ(info["via"], "ovik");
    EXPECT_EQ(b.svc.requests()[2].body, "{}");
    // A live session is answered as it is, without a request.
    const auto sent = b.svc.requests().size();
    EXPECT_EQ(b.call(qel_sign_in_ovik, std::string("anything"), std::optional<bool>()), info);
    EXPECT_EQ(b.svc.requests().size(), sent);
    // The companion route updates the account's pending address.
    auto after = b.call(qel_resend_verification, std::optional<std::string>("ovik-1"));
    EXPECT_EQ(after["account"]["pendingEmail"], "zoe@example.org");
    EXPECT_EQ(after["account"]["emailVerified"], false);
    // Without the token it mails the trimmed pending address.
    b.call(qel_resend_verification, std::optional<std::string>());
    EXPECT_EQ(nlohmann::json::parse(b.svc.requests().back().body)["email"], "zoe@example.org");

    AccountBench none;
    EXPECT_EQ(failure([&] { none.call(qel_resend_verification, std::optional<std::string>()); }), "not_signed_in");
}
