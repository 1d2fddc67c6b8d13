// Sessions on a running server's state: issuing records, the PIN exchange with its one
// counter, the lock-down and the sliding unlock, driven by an injected clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "core/runtime.hpp"
#include "remote/devices.hpp"
#include "remote/serving/pin_hash.hpp"
#include "remote/serving/sessions.hpp"
#include "support/manual_clock.hpp"
#include "support/recording_shell.hpp"
#include "vault/lock_hooks.hpp"
#include "vault/vault.hpp"

namespace ovik::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using remote::HttpReply;
using core::HttpRequest;

// Every test gets its own vault, shell, clock and shared state, wired by pointers into the
// RemoteEnv. Helpers call the routes directly, with no server in between. The session, lock and
// logout routes run on the test's own thread, while the PIN route is a coroutine on the runtime.
class RemoteSessions : public ::testing::Test {
protected:
    RemoteSessions() {
        // The vault has to hold a key from the start, so that losing it in the lock-down test
        // means something. The hook turns each run of the lock hooks into a count.
        vault.install(core::Key{});
        hooks.add([this] { ++stops; });
        s = std::make_shared<remote::RemoteShared>(remote::RemoteEnv{&shell, &vault, &hooks, &clock});
        s->pin_hash = pin_hash;
    }
    // The runtime stops before the members go, because a PIN coroutine works on the shared state,
    // whose environment points at the shell, vault, hooks and clock declared here.
    ~RemoteSessions() override { rt.shutdown(); }

    // An empty cookie leaves the header out altogether, which is how a browser without a session
    // looks. The address and user agent have defaults, so two plain calls look like the same
    // browser.
    static HttpRequest request(const std::string& cookie, const std::string& ip = "192.168.1.30",
                                 const std::string& ua = "Mozilla/5.0 (Linux; Android 14) Chrome/120") {
        HttpRequest r;
        r.method = "GET";
        if (!cookie.empty()) r.headers.emplace_back("cookie", "zc_device=" + cookie);
        r.headers.emplace_back("user-agent", ua);
        r.peer = ip;
        return r;
    }
    // A new device's cookie, from /api/session.
    std::string pair(const std::string& ip = "192.168.1.30") {
        // The prefix "zc_device=" is 10 characters long and the id after it is 43, so substr(10,
        // 43) drops the cookie's attributes. That id is also the record's id in s->devices.
        HttpReply r = remote::session_route(*s, request("", ip));
        for (const auto& [n, v] : r.headers)
            if (n == "set-cookie") return v.substr(10, 43);
        ADD_FAILURE() << "no cookie";
        return {};
    }
    std::future<HttpReply> pin_async(const std::string& cookie, const std::string& pin) {
        HttpRequest r = request(cookie);
        r.method = "POST";
        r.headers.emplace_back("content-type", "application/json");
        r.body = json{{"pin", pin}}.dump();
        // The request is moved into the coroutine and the shared state is passed as a shared_ptr,
        // so neither depends on this call's locals. An exception thrown in the route comes out of
        // the future's get().
        return boost::asio::co_spawn(rt.io_executor(), remote::pin_route(rt, s, std::move(r)), boost::asio::use_future);
    }
    HttpReply pin(const std::string& cookie, const std::string& p) { return pin_async(cookie, p).get(); }
    // Asking for the state is not always a pure read: with an empty cookie, an open vault and a
    // PIN set, the route also creates a record or takes one over.
    std::string state(const std::string& cookie) {
        return json::parse(remote::session_route(*s, request(cookie)).body)["state"];
    }
    bool check(const std::string& cookie) { return remote::remote_session_check(*s, request(cookie)); }

    // Hashed once for the whole suite, because argon2id is slow on purpose. Each test copies it
    // into its own state and may clear that copy.
    static inline const std::string pin_hash = remote::pin_hash_make("2468");
    core::Runtime rt{core::RuntimeOptions{2, 2}};
    // A fixed start far from zero, so an unlocked_until of 0 lies in the past. Time moves only
    // when a test advances it, which keeps waits and windows exact.
    ManualClock clock{std::chrono::system_clock::time_point{} + 1'700'000'000s};
    RecordingShell shell;
    vault::Vault vault;
    vault::LockHooks hooks;
    int stops = 0;
    std::shared_ptr<remote::RemoteShared> s;
};

// The order is vault first, then PIN, then the browser's own record. The first two answers leave
// the device list empty, so a browser polling a closed server adds no records.
TEST_F(RemoteSessions, ServerWideAnswersComeBeforeTheBrowsersOwn) {
    s->vault_open = false;
    EXPECT_EQ(state(""), "app_locked");
    s->vault_open = true;
    s->pin_hash.clear();
    EXPECT_EQ(state(""), "no_pin");
    EXPECT_TRUE(s->devices.empty());
    s->pin_hash = pin_hash;
    HttpReply first = remote::session_route(*s, request(""));
    EXPECT_EQ(first.body, R"({"state":"locked"})");
    bool cookie = false;
    for (const auto& [n, v] : first.headers)
        cookie |= n == "set-cookie" && v.ends_with("; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=31536000");
    EXPECT_TRUE(cookie);
    // One event for three calls: only the one that created a record told the page.
    EXPECT_EQ(shell.count("remote://state"), 1);
}

// Both calls share an address and user agent and the first record is still locked, so the second
// reuses it under a new id instead of adding another. A different address is enough to get a
// second record.
TEST_F(RemoteSessions, ACookielessBrowserTakesOverItsOwnLockedRecord) {
    const std::string a = pair();
    const std::string b = pair();
    ASSERT_EQ(s->devices.size(), 1u);
    EXPECT_EQ(s->devices[0].id, b);
    EXPECT_NE(a, b);
    pair("192.168.1.31");
    EXPECT_EQ(s->devices.size(), 2u);
}

// Five checks 20 minutes apart keep the device unlocked for 100 minutes, so each check must renew
// the window. The state is then read at 120 minutes and again at 131, which is 31 minutes after
// the last check. Had the first read renewed the window, only 11 minutes would have passed and the
// device would still be ready.
TEST_F(RemoteSessions, TheRightPinUnlocksAndProtectedRequestsSlideTheWindow) {
    const std::string id = pair();
    EXPECT_FALSE(check(id));
    EXPECT_EQ(pin(id, "2468").body, R"({"ok":true})");
    EXPECT_EQ(state(id), "ready");
    for (int i = 0; i < 5; ++i) {
        clock.advance(20min);
        EXPECT_TRUE(check(id)) << i;
    }
    clock.advance(20min);
    EXPECT_EQ(state(id), "ready");  // polling does not move the window
    clock.advance(11min);
    EXPECT_EQ(state(id), "locked");
    EXPECT_FALSE(check(id));
}

// The first three misses cost no wait and leave 9, 8 and 7 tries. The fourth starts a wait of 2
// seconds and the fifth one of 4.
TEST_F(RemoteSessions, WrongPinsShareOneCounterAcrossDevices) {
    const std::string a = pair("10.0.0.1");
    const std::string b = pair("10.0.0.2");
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(pin(a, "0000").body, json({{"error", "wrong pin"}, {"retry_in", 0}, {"tries_left", 10 - i}}).dump());
    EXPECT_EQ(pin(a, "0000").body, R"({"error":"wrong pin","retry_in":2,"tries_left":6})");
    // The right PIN from the other device is refused too, since the wait belongs to the server and
    // not to a device. The refusal costs no try: the count goes from 6 to 5 only with the next
    // wrong PIN.
    HttpReply blocked = pin(b, "2468");
    EXPECT_EQ(blocked.status, 429u);
    EXPECT_EQ(blocked.body, R"({"retry_in":2})");
    clock.advance(2s);
    EXPECT_EQ(pin(b, "1111").body, R"({"error":"wrong pin","retry_in":4,"tries_left":5})");
    clock.advance(4s);
    EXPECT_EQ(pin(b, "2468").status, 200u);
    // The right PIN from b cleared the counter for a as well, so this miss is a first one again,
    // with 9 tries left and no wait.
    EXPECT_EQ(pin(a, "0000").body, R"({"error":"wrong pin","retry_in":0,"tries_left":9})");
}

TEST_F(RemoteSessions, TheTenthWrongPinLocksEverythingDown) {
    const std::string a = pair("10.0.0.1");
    const std::string b = pair("10.0.0.2");
    ASSERT_EQ(pin(b, "2468").status, 200u);
    s->leases["card:x"] = {"b", "B", 1};
    for (int i = 1; i < 10; ++i) {
        EXPECT_EQ(pin(a, "0000").status, 401u);
        // Five minutes outlast every wait on the way, otherwise the next attempt would get 429
        // instead of 401 and would not count.
        clock.advance(5min);
    }
    EXPECT_EQ(pin(a, "0000").body, R"({"error":"locked out","locked_out":true})");
    EXPECT_FALSE(vault.holds_key());
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(state(b), "app_locked");
    EXPECT_FALSE(check(b));
    EXPECT_TRUE(s->leases.empty());
    // The nine steps add up to 45 minutes, by which time b's window would have run out unaided.
    // Only the zero shows that the lock-down cleared it.
    for (const auto& d : s->devices) EXPECT_EQ(d.unlocked_until, 0u);
    const auto events = shell.events();
    // Guards the size() - 2 below, which would wrap around with fewer than two events. The page
    // hears of the lock-down before the new state.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].first, "remote://lockdown");
    EXPECT_EQ(events.back().first, "remote://state");
}

TEST_F(RemoteSessions, ARightPinWhileTheVaultIsClosedLeavesTheDeviceLocked) {
    const std::string id = pair();
    // One miss first, so that a counter of 0 afterwards proves the right PIN cleared it even with
    // the vault closed.
    EXPECT_EQ(pin(id, "0000").status, 401u);
    s->vault_open = false;
    EXPECT_EQ(pin(id, "2468").status, 200u);
    EXPECT_EQ(s->pin_fails, 0u);
    EXPECT_EQ(s->devices[0].unlocked_until, 0u);
    EXPECT_EQ(shell.events().back().second["devices"][0]["unlocked_until"], 0);
}

// The fourth admitted attempt starts a wait, and the clock stands still, so the other eight are
// refused. If misses were counted only after the slow hash check, more could slip in meanwhile,
// and ten would lock everything down. The vault still holding its key shows that did not happen.
TEST_F(RemoteSessions, ABurstOfWrongPinsIsChargedOnAdmission) {
    const std::string id = pair();
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < 12; ++i) replies.push_back(pin_async(id, "0000"));
    int checked = 0, refused = 0;
    for (auto& f : replies) {
        const HttpReply r = f.get();
        if (r.status == 429) ++refused;
        else if (r.status == 401) ++checked;
    }
    EXPECT_EQ(checked, 4);
    EXPECT_EQ(refused, 8);
    EXPECT_TRUE(vault.holds_key());
    EXPECT_EQ(s->pin_fails, 4u);
}

TEST_F(RemoteSessions, BadPinBodiesAreRefusedBeforeAnythingCounts) {
    const std::string id = pair();
    struct Case {
        std::string type, body;
        unsigned status;
    };
    // The type is judged first (415), then the syntax (400), then the shape (422). A +json type
    // counts as JSON, so the last case gets as far as its missing pin.
    const Case cases[] = {
        {"text/plain", R"({"pin":"1"})", 415}, {"application/json", "{", 400},   {"application/json", R"({"pin":4})", 422},
        {"application/json", "[]", 422},       {"application/x+json", "{}", 422},
    };
    for (const auto& c : cases) {
        HttpRequest r = request(id);
        r.headers.emplace_back("content-type", c.type);
        r.body = c.body;
        auto f = boost::asio::co_spawn(rt.io_executor(), remote::pin_route(rt, s, std::move(r)), boost::asio::use_future);
        EXPECT_EQ(f.get().status, c.status) << c.body;
    }
    EXPECT_EQ(s->pin_fails, 0u);
    // The PIN is the right one here, so the refusal can only come from the unknown cookie.
    EXPECT_EQ(pin("unknown", "2468").body, R"({"error":"no session"})");
}

TEST_F(RemoteSessions, LockAndLogout) {
    const std::string id = pair();
    ASSERT_EQ(pin(id, "2468").status, 200u);
    EXPECT_EQ(remote::lock_route(*s, request(id)).body, R"({"ok":true})");
    EXPECT_EQ(state(id), "locked");
    // Pairing, unlocking and locking may have raised this event already, so logout is measured
    // against the count so far.
    const int before = shell.count("remote://state");
    HttpReply out = remote::logout_route(*s, request(id));
    EXPECT_TRUE(s->devices.empty());
    EXPECT_EQ(shell.count("remote://state"), before + 1);
    std::vector<std::string> names;
    for (const auto& [n, v] : out.headers) names.push_back(n + ": " + v);
    EXPECT_NE(std::find(names.begin(), names.end(), "set-cookie: zc_device=; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=0"),
              names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "clear-site-data: \"cache\", \"storage\""), names.end());
}

// Equal PINs give different hashes because each has its own salt. The length is the prefix, 22
// characters of salt, a "$" and 43 of hash, as 16 and 32 bytes take in unpadded base64. Accented
// letters are not folded to plain ones, and a malformed hash is a mismatch, not an exception.
TEST(RemotePinHash, FreshSaltsAndThePhcForm) {
    const std::string a = remote::pin_hash_make("\u00e9\u00e9\u00e9\u00e9");
    const std::string b = remote::pin_hash_make("\u00e9\u00e9\u00e9\u00e9");
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
    EXPECT_EQ(a.size(), std::string("$argon2id$v=19$m=19456,t=2,p=1$").size() + 22 + 1 + 43);
    EXPECT_TRUE(remote::pin_hash_verify(b, "\u00e9\u00e9\u00e9\u00e9"));
    EXPECT_FALSE(remote::pin_hash_verify(a, "eeee"));
    EXPECT_FALSE(remote::pin_hash_verify("not a hash", "eeee"));
}

}  // namespace
}  // namespace ovik::test
