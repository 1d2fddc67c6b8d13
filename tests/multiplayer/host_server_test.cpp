// The hosted table over real TLS sockets on loopback, driven as the page and a guest would.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "multiplayer/host/host_ops.hpp"
#include "multiplayer/host/lifecycle.hpp"
#include "multiplayer/host/tls_material.hpp"
#include "core/error.hpp"
#include "support/error_of.hpp"
#include "support/flood.hpp"
#include "support/mp_guest.hpp"
#include "support/raw_exchange.hpp"
#include "support/reply_table.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_folder.hpp"

namespace ovik::test {
namespace {

using namespace std::chrono_literals;
using multiplayer::Json;

// Starts real hosts on free loopback ports and talks to them as guests do, over TLS. The tests
// change limits and keep_alive before calling start, since both are copied into the environment at
// that point.
class MpHost : public ::testing::Test {
protected:
    // The hosts are stopped before the runtime they run on is shut down. Stopping one that was not
    // started has to be harmless, because most tests leave mp2 alone.
    ~MpHost() override {
        multiplayer::mp_stop(mp, rt);
        multiplayer::mp_stop(mp2, rt);
        rt.shutdown();
    }
    // Each call builds a new environment from the present values of the members, so a later change
    // does not reach a host that is already running.
    multiplayer::StartEnv env(const std::string& dir) {
        multiplayer::StartEnv e;
        e.host.runtime = &rt;
        e.host.events = &shell;
        e.host.timeouts.keep_alive = keep_alive;
        e.folder = dir;
        e.limits = limits;
        return e;
    }
    // Blocks until the host is listening. An exception in the start is thrown again by get(),
    // which is how start_error comes by its text. With port 0 the system picks a free one, and the
    // returned status tells which.
    multiplayer::MpStatus start(multiplayer::Mp& m, std::uint16_t port = 0, std::vector<multiplayer::Invite> invites = {},
                                std::string dir = {}) {
        if (dir.empty()) dir = folder / "multiplayer";
        auto f = boost::asio::co_spawn(rt.io_executor(),
                                       multiplayer::mp_start_with(m, env(dir), port, {}, std::move(invites), false, std::nullopt),
                                       boost::asio::use_future);
        return f.get();
    }
    std::string start_error(multiplayer::Mp& m, std::uint16_t port, std::string dir = {}) {
        return error_of([&] { start(m, port, {}, dir); });
    }
    // Joins with a fresh invite while the page answers; the token.
    std::pair<std::string, std::string> join(const multiplayer::MpStatus& st, const std::string& name = "Bo") {
        // Each join uses a new invite, so the helper does not depend on one left by an earlier
        // call.
        const std::string secret = multiplayer::host_invite(*multiplayer::mp_shared(mp), 24)["secret"];
        // The join request stays open until the host answers it, so it runs on another thread
        // while this one plays the host's part.
        auto reply = std::async(std::launch::async, [&, secret] {
            GuestConnection c(st.port, st.fingerprint);
            return c.request("POST", "/mp/join", Json{{"secret", secret}, {"persona", {{"name", name}}}}.dump());
        });
        std::string offer;
        // Waits up to five seconds for the offer to appear among the pending ones. The newest is
        // taken.
        for (int i = 0; i < 500 && offer.empty(); ++i) {
            auto now = multiplayer::mp_status(mp);
            if (!now.pending.empty()) offer = now.pending.back().id;
            else std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(offer.empty());
        // The answer has to come before reply.get(), which would otherwise wait for a request that
        // nobody has accepted.
        multiplayer::host_answer(*multiplayer::mp_shared(mp), offer, true, std::nullopt);
        auto r = reply.get();
        EXPECT_EQ(r.status, 200u) << r.body;
        return {r.json()["player"], r.json()["token"]};
    }

    // Declared first and so destroyed last, after the hosts that use it.
    core::Runtime rt{core::RuntimeOptions{2, 2}};
    RecordingShell shell;
    TempFolder folder;
    multiplayer::Mp mp, mp2;
    std::chrono::steady_clock::duration keep_alive = 15s;
    multiplayer::ServerLimits limits;
};

TEST_F(MpHost, CertificateMaterialOnDisk) {
    const std::string dir = folder / "multiplayer";
    auto first = start(mp);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask leaves out the file type bits, so just the permissions are compared: the folder and
    // the key are open to their owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir + "/mp-key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(first.fingerprint.size(), 64u);
    // The fingerprint in the status is that of the certificate on disk, and reading the folder
    // again gives the same pair.
    EXPECT_EQ(multiplayer::mp_fingerprint(multiplayer::mp_tls_material(dir).cert_pem), first.fingerprint);
    // The pair cannot be reset under a running host, whose guests know it by its fingerprint.
    EXPECT_EQ(error_of([&] { multiplayer::mp_reset_cert(mp, dir); }), "hosting");
    multiplayer::mp_stop(mp, rt);
    // A restart keeps the pair. Guests check the fingerprint, so a new one would shut out those
    // who joined before.
    EXPECT_EQ(start(mp).fingerprint, first.fingerprint);
    multiplayer::mp_stop(mp, rt);
    // A key others could read is narrowed.
    ::chmod((dir + "/mp-key.pem").c_str(), 0644);
    start(mp);
    ::stat((dir + "/mp-key.pem").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    multiplayer::mp_stop(mp, rt);

    struct Case {
        std::function<void()> arrange;
        bool new_pair;
    };
    // A missing key leads to a new pair, and so does one whose bytes are not valid text: 0xff does
    // not occur in UTF-8. Compare the readable but wrong key further down, which is an error.
    const std::vector<Case> cases{
        {[&] { std::filesystem::remove(dir + "/mp-key.pem"); }, true},
        {[&] { std::ofstream(dir + "/mp-key.pem", std::ios::binary) << "\xff\xfe"; }, true},
    };
    std::string fp = first.fingerprint;
    for (const auto& c : cases) {
        c.arrange();
        auto st2 = start(mp);
        EXPECT_NE(st2.fingerprint, fp);
        // Carried over, so each row is compared with the pair just before it and not with the
        // first one.
        fp = st2.fingerprint;
        multiplayer::mp_stop(mp, rt);
    }
    // Readable text that is not a key stops the start and is left on disk as it was. Starting
    // again works only after a reset.
    std::ofstream(dir + "/mp-key.pem", std::ios::binary) << "not a key";
    EXPECT_EQ(start_error(mp, 0).rfind("Couldn't load the certificate: ", 0), 0u);
    std::ifstream kept(dir + "/mp-key.pem");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a key");
    multiplayer::mp_reset_cert(mp, dir);
    multiplayer::mp_reset_cert(mp, dir);  // nothing left: no failure
    EXPECT_FALSE(std::filesystem::exists(dir + "/mp-cert.pem"));
}

TEST_F(MpHost, CertificateNamesTheTable) {
    auto pair = multiplayer::make_self_signed_pair();
    // The bio reads the string in place, so the pair has to outlive it. The parsed certificate
    // holds its own data, so the bio can be freed before the checks.
    BIO* bio = BIO_new_mem_buf(pair.cert_pem.data(), static_cast<int>(pair.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    // A length of 0 tells OpenSSL to measure the name itself, and 1 means that it matches.
    EXPECT_EQ(X509_check_host(cert, "qel-chat-multiplayer", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
    X509_free(cert);
}

TEST_F(MpHost, StartStopAndStatus) {
    EXPECT_FALSE(multiplayer::mp_status(mp).running);
    const std::uint64_t now = core::now_secs();
    // An invite that ends at the present second counts as over and is dropped at the start; the
    // one with a minute left is kept.
    auto st = start(mp, 0, {{"old", "h", now}, {"new", "h", now + 60}});
    EXPECT_TRUE(st.running);
    EXPECT_NE(st.port, 0);
    ASSERT_EQ(st.invites.size(), 1u);
    EXPECT_EQ(st.invites[0].id, "new");
    nlohmann::ordered_json j = st;
    // The ordered type keeps the fields as they were written, so the first key can be checked.
    EXPECT_EQ(j.begin().key(), "running");
    EXPECT_TRUE(j["map"].is_null());
    for (const auto& a : j["addrs"]) EXPECT_NE(a["kind"], "relay");
    // The second program's start on the same port.
    EXPECT_EQ(start_error(mp2, st.port, folder / "other").rfind("port " + std::to_string(st.port) + " isn't available: ", 0), 0u);
    multiplayer::mp_stop(mp, rt);
    // Counted after the first stop. The second finds nothing to stop and must not tell the page
    // about a change.
    const int changed = shell.count("mp://changed");
    multiplayer::mp_stop(mp, rt);
    EXPECT_EQ(shell.count("mp://changed"), changed);
    // The listener is closed: a restart binds the same port.
    EXPECT_EQ(start(mp, st.port).port, st.port);
}

TEST_F(MpHost, GuestRoadOverTls) {
    auto st = start(mp);
    auto [player, token] = join(st);
    // This connection carries the event stream for the rest of the test, so the plain requests go
    // over another one.
    GuestConnection guest(st.port, st.fingerprint);
    const std::vector<std::pair<std::string, std::string>> auth{{"authorization", "Bearer " + token},
                                                                {"content-type", "application/json"}};
    auto head = guest.open_stream(token);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    EXPECT_EQ(head.header("cache-control"), "no-store, private");
    // The first event is a whole view and already names the player it was made for.
    auto first = guest.next_data();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["you"], player);
    EXPECT_EQ(multiplayer::mp_status(mp).online, std::vector<std::string>{player});

    auto host = multiplayer::mp_shared(mp);
    // One message with index 1 is published to an empty transcript, so the update arrives as a
    // delta that starts at 1.
    multiplayer::host_publish(*host, ipc::ArgDecoder<remote::RemoteVode>::decode(Json::parse(
                                         R"({"open":true,"title":"T","busy":false,"streaming":"","messages":[[1,"user","hi"]]})")));
    auto update = guest.next_data();
    ASSERT_TRUE(update);
    EXPECT_EQ((*update)["msgs"]["from"], 1);
    multiplayer::Table table;
    // The table is opened for this player before the turn is posted. The change reaches the stream
    // too, and that event is read here so that it is not taken for a later one.
    table.open = {player};
    multiplayer::host_table(*host, table, std::nullopt);
    ASSERT_TRUE(guest.next_data());

    GuestConnection other(st.port, st.fingerprint);
    auto turn = other.request("POST", "/mp/turn", R"({"text":"I open the door","id":"t1"})", auth);
    EXPECT_EQ(turn.status, 202u);
    EXPECT_EQ(turn.header("cache-control"), "no-store, private");
    auto say = other.request("POST", "/mp/say", R"({"text":"hello table"})", auth);
    EXPECT_EQ(say.status, 202u);
    auto with_talk = guest.next_data();
    ASSERT_TRUE(with_talk);
    EXPECT_EQ((*with_talk)["talk"][0]["text"], "hello table");
    // Keep-alive: the same connection serves another request.
    EXPECT_EQ(other.request("GET", "/mp/cards", "", auth).status, 404u);

    multiplayer::mp_stop(mp, rt);
    std::optional<Json> ev;
    // Views sent before the stop may still be waiting in the stream, so up to five events are read
    // to reach the stop line.
    for (int i = 0; i < 5; ++i) {
        ev = guest.next_data();
        if (!ev || ev->contains("event")) break;
    }
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["event"], "event: stopped");
}

TEST_F(MpHost, StreamLimitsRemovalAndKeepAlive) {
    // Short, so that a keep-alive comes soon. It must be set before the start, which copies it.
    keep_alive = 200ms;
    auto st = start(mp);
    auto [player, token] = join(st);
    // Three connections with one token: two streams are allowed at a time, and the third is
    // refused with 429.
    GuestConnection s1(st.port, st.fingerprint), s2(st.port, st.fingerprint), s3(st.port, st.fingerprint);
    s1.open_stream(token);
    s2.open_stream(token);
    auto third = s3.open_stream(token);
    EXPECT_EQ(third.status, 429u);
    bool kept_alive = false;
    // Views may come ahead of the keep-alive, so several events are read before giving up. The
    // lone colon is an SSE comment, which carries no data.
    for (int i = 0; i < 10 && !kept_alive; ++i) kept_alive = s1.next_event(2s) == std::optional<std::string>(":");
    EXPECT_TRUE(kept_alive);
    multiplayer::host_kick(*multiplayer::mp_shared(mp), player);
    // Removed: the streams end without "stopped".
    for (auto* s : {&s1, &s2}) {
        std::vector<std::string> seen;
        // A live stream sends a keep-alive every 200 ms, so the 3 s wait would not run out and the
        // list would fill to 50. Staying below that shows that the stream really ended.
        while (seen.size() < 50)
            if (auto ev = s->next_event(3s)) seen.push_back(*ev);
            else break;
        EXPECT_LT(seen.size(), 50u);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "event: stopped"), 0);
    }
}

TEST_F(MpHost, RouterRefusalsOverTls) {
    auto st = start(mp);
    GuestConnection c(st.port, st.fingerprint);
    // A known path with the wrong method is answered like an unknown one: 404 with no body.
    auto wrong_method = c.request("GET", "/mp/join");
    EXPECT_EQ(wrong_method.status, 404u);
    EXPECT_TRUE(wrong_method.body.empty());
    EXPECT_EQ(c.request("POST", "/mp/unknown", "{}").status, 404u);
    // Each oversized request gets a connection of its own, because the host closes the connection
    // after refusing one.
    GuestConnection big(st.port, st.fingerprint);
    // The join route answers an oversized body with a JSON error. The say route, which takes JSON,
    // answers in plain text and without the cache headers.
    EXPECT_EQ(big.request("POST", "/mp/join", std::string(431446, ' ')).json()["error"], "too_long");
    GuestConnection big_json(st.port, st.fingerprint);
    auto refused = big_json.request("POST", "/mp/say", std::string(431446, ' '), {{"content-type", "application/json"}});
    EXPECT_EQ(refused.status, 413u);
    EXPECT_EQ(refused.body.rfind("Failed to buffer the request body: ", 0), 0u);
    // A header that is absent reads as an empty string.
    EXPECT_EQ(refused.header("cache-control"), "");
}

// What the host answers, byte for byte, as recorded: unknown paths and methods, the secret's
// refusal, the JSON body rule, bodies over the limit, a guest's routes with its token,
// keep-alive and a request that is not HTTP.
TEST_F(MpHost, RepliesAsRecorded) {
    // The table needs a real token, so a guest joins first. The rows without one show what is
    // decided before the token is looked at.
    auto st = start(mp);
    auto [player, token] = join(st);
    const std::string auth = "Authorization: Bearer " + token + "\r\n";
    const std::string h = "Host: qel-chat-multiplayer\r\n";
    // A body of another type is refused alike, whatever its length.
    const std::string not_json =
        "HTTP/1.1 415 Unsupported Media Type\r\n"
        "content-type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n"
        "Content-Length: 54\r\n"
        "\r\n"
        "Expected request with `Content-Type: application/json`";
    // The rows over the limit send their head and no body, so the reply has to come from the
    // Content-Length alone; a host that waited for the body would answer nothing. They carry no
    // token either, and still get 413 or 415 rather than 401: size and type are judged first. Most
    // other rows ask for the connection to be closed, which marks the end of the reply.
    const std::vector<ReplyRow> rows = {
        {"unknown path", "GET /mp/nothing HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n",
             "HTTP/1.1 404 Not Found\r\n"
             "Connection: close\r\n"
             "Content-Length: 0\r\n"
             "\r\n"
             ""},
        {"wrong method", "GET /mp/join HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n",
             "HTTP/1.1 404 Not Found\r\n"
             "Connection: close\r\n"
             "Content-Length: 0\r\n"
             "\r\n"
             ""},
        {"no token", "GET /mp/cards HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n",
             "HTTP/1.1 401 Unauthorized\r\n"
             "content-type: application/json\r\n"
             "cache-control: no-store, private\r\n"
             "pragma: no-cache\r\n"
             "Connection: close\r\n"
             "Content-Length: 16\r\n"
             "\r\n"
             "{\"error\":\"gone\"}"},
        {"wrong token", "POST /mp/turn HTTP/1.1\r\n" + h + "Authorization: Bearer nope\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
             "HTTP/1.1 401 Unauthorized\r\n"
             "content-type: application/json\r\n"
             "cache-control: no-store, private\r\n"
             "pragma: no-cache\r\n"
             "Connection: close\r\n"
             "Content-Length: 16\r\n"
             "\r\n"
             "{\"error\":\"gone\"}"},
        {"not json", "POST /mp/say HTTP/1.1\r\n" + h + auth + "Content-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
             not_json},
        {"malformed json", "POST /mp/say HTTP/1.1\r\n" + h + auth + "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{x",
             "HTTP/1.1 400 Bad Request\r\n"
             "content-type: text/plain; charset=utf-8\r\n"
             "Connection: close\r\n"
             "Content-Length: 172\r\n"
             "\r\n"
             "Failed to parse the request body as JSON: parse error at line 1, column 2: syntax error while parsing object key - invalid literal; last read: '{x'; expected string literal"},
        {"wrong shape", "POST /mp/say HTTP/1.1\r\n" + h + auth + "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
             "HTTP/1.1 400 Bad Request\r\n"
             "content-type: application/json\r\n"
             "cache-control: no-store, private\r\n"
             "pragma: no-cache\r\n"
             "Connection: close\r\n"
             "Content-Length: 17\r\n"
             "\r\n"
             "{\"error\":\"empty\"}"},
        {"raw body over the limit", "POST /mp/join HTTP/1.1\r\n" + h + "Content-Length: 431446\r\n\r\n",
             "HTTP/1.1 413 Payload Too Large\r\n"
             "content-type: application/json\r\n"
             "cache-control: no-store, private\r\n"
             "pragma: no-cache\r\n"
             "Connection: close\r\n"
             "Content-Length: 20\r\n"
             "\r\n"
             "{\"error\":\"too_long\"}"},
        {"json body over the limit", "POST /mp/say HTTP/1.1\r\n" + h + "Content-Type: application/json\r\nContent-Length: 431446\r\n\r\n",
             "HTTP/1.1 413 Payload Too Large\r\n"
             "content-type: text/plain; charset=utf-8\r\n"
             "Connection: close\r\n"
             "Content-Length: 56\r\n"
             "\r\n"
             "Failed to buffer the request body: length limit exceeded"},
        // The content type is judged before the length, as for a body within the limit.
        {"json body over the limit, not json", "POST /mp/say HTTP/1.1\r\n" + h + "Content-Type: text/plain\r\nContent-Length: 431446\r\n\r\n",
             not_json},
        {"unknown path over the limit", "POST /mp/nothing HTTP/1.1\r\n" + h + "Content-Length: 431446\r\n\r\n",
             "HTTP/1.1 404 Not Found\r\n"
             "Connection: close\r\n"
             "Content-Length: 0\r\n"
             "\r\n"
             ""},
        {"say", "POST /mp/say HTTP/1.1\r\n" + h + auth + "Content-Type: application/json\r\nContent-Length: 14\r\nConnection: close\r\n\r\n{\"text\":\"hey\"}",
             "HTTP/1.1 202 Accepted\r\n"
             "content-type: application/json\r\n"
             "cache-control: no-store, private\r\n"
             "pragma: no-cache\r\n"
             "Connection: close\r\n"
             "Content-Length: 11\r\n"
             "\r\n"
             "{\"ok\":true}"},
        {"typing", "POST /mp/typing HTTP/1.1\r\n" + h + auth + "Content-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n{\"typing\":true}",
             "HTTP/1.1 204 No Content\r\n"
             "cache-control: no-store, private\r\n"
             "pragma: no-cache\r\n"
             "Connection: close\r\n"
             "Content-Length: 0\r\n"
             "\r\n"
             ""},
        {"keep-alive", "GET /mp/nothing HTTP/1.1\r\n" + h + "\r\nGET /mp/cards HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n",
             "HTTP/1.1 404 Not Found\r\n"
             "Content-Length: 0\r\n"
             "\r\n"
             "HTTP/1.1 401 Unauthorized\r\n"
             "content-type: application/json\r\n"
             "cache-control: no-store, private\r\n"
             "pragma: no-cache\r\n"
             "Connection: close\r\n"
             "Content-Length: 16\r\n"
             "\r\n"
             "{\"error\":\"gone\"}"},
        // Framing that could hide a request in a body: refused, then closed.
        {"length beside chunked refused", "POST /mp/say HTTP/1.1\r\n" + h + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
             "HTTP/1.1 400 Bad Request\r\n"
             "content-type: text/plain; charset=utf-8\r\n"
             "Connection: close\r\n"
             "Content-Length: 19\r\n"
             "\r\n"
             "Bad request framing"},
        {"not http", "HELLO\r\n\r\n",
             ""},
    };
    // The rows run against one host in turn, over TLS, with up to three seconds for an exchange.
    check_reply_table(rows, st.port, [&](const std::string& req) { return raw_exchange(st.port, req, true, 3000ms, "qel-chat-multiplayer"); });
}

TEST_F(MpHost, SilentPeersAndConnectionLimit) {
    // Both limits are set before the start. With two slots, a third connection is one too many.
    limits.request_timeout = 300ms;
    limits.max_connections = 2;
    auto st = start(mp);
    namespace net = boost::asio;
    net::io_context ioc;
    // A bare TCP connection that does not begin the TLS handshake.
    auto raw = [&] {
        net::ip::tcp::socket s(ioc);
        s.connect({net::ip::make_address("127.0.0.1"), st.port});
        return s;
    };
    // recv returns 0 only when the peer has closed; running into the time limit gives -1, which
    // counts as still open. The limit is split into seconds and microseconds, so 1500 ms would
    // become 1 and 500000.
    auto closed_within = [](net::ip::tcp::socket& s, std::chrono::milliseconds limit) {
        ::timeval tv{static_cast<long>(limit.count() / 1000), static_cast<long>((limit.count() % 1000) * 1000)};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char b;
        return ::recv(s.native_handle(), &b, 1, 0) == 0;
    };
    auto a = raw(), b = raw();
    // Gives the host time to accept the first two, so that the next one is surely the third.
    std::this_thread::sleep_for(50ms);
    auto c = raw();
    EXPECT_TRUE(closed_within(c, 1000ms));  // over the limit: closed at once
    EXPECT_TRUE(closed_within(a, 3000ms));  // no handshake: cut off
    EXPECT_TRUE(closed_within(b, 3000ms));
    // The slots are free again: a real guest gets through the handshake and is answered. 401 is
    // the right reply without a token.
    GuestConnection ok(st.port, st.fingerprint);
    EXPECT_EQ(ok.request("GET", "/mp/cards").status, 401u);
}

TEST_F(MpHost, SilentConnectionsKeepNoGuestOut) {
    // The silent connections are dropped after this time. The pause near the end, 3.5 s, is chosen
    // to outlast it.
    limits.first_request_timeout = 3s;
    auto st = start(mp);
    auto [player, token] = join(st);
    // More connections than the host has slots, from one address, none sending a request: some
    // through the handshake, the others only connected.
    Flood shaken(st.port, true, FloodKind::IdleTls, {"127.0.0.1"}, 40, "");
    // The address's share and the overflow hold some; the oldest waiting gave way to the others.
    EXPECT_LE(shaken.open(), limits.max_per_address + limits.overflow_connections);
    namespace net = boost::asio;
    net::io_context ioc;
    // The vector keeps the sockets open; a socket that went out of scope would give its place
    // back.
    std::vector<net::ip::tcp::socket> bare;
    for (int i = 0; i < 40; ++i) {
        bare.emplace_back(ioc);
        bare.back().connect({net::ip::make_address("127.0.0.1"), st.port});
    }
    const std::vector<std::pair<std::string, std::string>> auth{{"authorization", "Bearer " + token},
                                                                {"content-type", "application/json"}};
    // The seated guest, from another address or from theirs (a shared router), is served
    // while they all sit there.
    for (const char* address : {"127.0.0.2", "127.0.0.1"}) {
        // The last argument is the address the guest connects from.
        GuestConnection guest(st.port, st.fingerprint, 10000ms, address);
        EXPECT_EQ(guest.request("POST", "/mp/say", R"({"text":"still here"})", auth).status, 202u) << address;
    }
    // The silent ones are cut off at the first request's deadline, and the address is served again.
    std::this_thread::sleep_for(3500ms);
    GuestConnection again(st.port, st.fingerprint);
    EXPECT_EQ(again.request("POST", "/mp/say", R"({"text":"back"})", auth).status, 202u);
}

// Enough addresses, each with its full share of silent connections, hold every slot that
// other peers share: a new address gets none, and a seated guest's address still gets in.
TEST_F(MpHost, ManyAddressesHoldingEverySlotKeepNoSeatedGuestOut) {
    // Sets how long a connection may go without a request, and so how long the late one below can
    // be left waiting.
    limits.first_request_timeout = 3s;
    auto st = start(mp);
    auto [player, token] = join(st);
    const std::vector<std::pair<std::string, std::string>> auth{{"authorization", "Bearer " + token},
                                                                {"content-type", "application/json"}};
    {
        // The guest shows its token from this address once, so the host knows the address as a
        // seated guest's. The connection closes with the block, and the later request needs a new
        // place.
        GuestConnection seen(st.port, st.fingerprint, 10000ms, "127.0.0.2");
        EXPECT_EQ(seen.request("POST", "/mp/say", R"({"text":"here"})", auth).status, 202u);
    }
    namespace net = boost::asio;
    net::io_context ioc;
    // Binding before the connect chooses the source address, so one machine can pose as several
    // peers. Port 0 leaves the port to the system.
    auto from = [&](const std::string& address) {
        net::ip::tcp::socket s(ioc);
        s.open(net::ip::tcp::v4());
        s.bind({net::ip::make_address(address), 0});
        s.connect({net::ip::make_address("127.0.0.1"), st.port});
        return s;
    };
    std::vector<net::ip::tcp::socket> silent;
    // Four addresses, each with as many connections as one address may hold.
    for (const char* address : {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"})
        for (std::size_t i = 0; i < limits.max_per_address; ++i) silent.push_back(from(address));
    // Lets the host take in the silent connections before the late one asks.
    std::this_thread::sleep_for(300ms);

    auto late = from("127.0.0.7");
    ::timeval tv{5, 0};
    ::setsockopt(late.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b;
    // The read gives up after 5 s with -1, which fails the check above the time limit. A pass
    // therefore means a real close, and one that came within 4.5 s.
    const auto waited = std::chrono::steady_clock::now();
    EXPECT_EQ(::recv(late.native_handle(), &b, 1, 0), 0);  // no shared slot left: closed once its time to show a token is up
    EXPECT_LT(std::chrono::steady_clock::now() - waited, 4500ms);

    // Comes from the address seen before and is served while the silent connections are still
    // held.
    GuestConnection guest(st.port, st.fingerprint, 10000ms, "127.0.0.2");
    EXPECT_EQ(guest.request("POST", "/mp/say", R"({"text":"still here"})", auth).status, 202u);
}

// A neighbour's flood, the way a slow or idle peer holds a connection, from the seated guest's
// own address (a shared router) or from many: the guest is served, from there and from another.
TEST_F(MpHost, FloodsKeepNoSeatedGuestOut) {
    // Small numbers, so that a dozen connections are more than the host can hold: four in all with
    // two of them reserved, two for an address and three as overflow.
    limits.max_connections = 4;
    limits.reserved_connections = 2;
    limits.max_per_address = 2;
    limits.overflow_connections = 3;
    // Long enough that the flood holds through every request below.
    limits.first_request_timeout = 10s;
    limits.request_timeout = 10s;
    auto st = start(mp);
    auto [player, token] = join(st);
    const std::vector<std::pair<std::string, std::string>> auth{{"authorization", "Bearer " + token},
                                                                {"content-type", "application/json"}};
    // No blank line follows, so the head is not finished and the request cannot be served.
    const std::string slow_head = "POST /mp/say HTTP/1.1\r\nHost: x\r\n";
    // The head is complete but promises 1000 bytes and brings one, so the host is left waiting for
    // the body.
    const std::string slow_body = "POST /mp/say HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{";
    const std::vector<std::string> guests_own{"127.0.0.1"};
    // The first four rows flood from the address the guest uses too. The last spreads out, so that
    // the limit for one address does not stop it.
    const std::vector<FloodCase> cases{
        {"idle TLS", FloodKind::IdleTls, guests_own, 200, ""},
        {"slow head", FloodKind::SlowHead, guests_own, 12, slow_head},
        {"slow body", FloodKind::SlowBody, guests_own, 12, slow_body},
        {"bare TCP", FloodKind::Bare, guests_own, 12, ""},
        {"slow heads from many addresses", FloodKind::SlowHead, loopback_addresses(4, 6), 18, slow_head},
    };
    for (const auto& c : cases) {
        std::this_thread::sleep_for(200ms);  // the last row's connections seen closed
        // Lives until the end of the row, so its connections are open during both of the guest's
        // requests.
        Flood flood(st.port, true, c.kind, c.from, c.count, c.head);
        std::this_thread::sleep_for(100ms);
        // Without this check a flood that failed to connect would let the row pass without testing
        // anything.
        ASSERT_GE(flood.open(), limits.max_per_address) << c.name;
        // The guest tries the address it shares with most of the floods first, then another.
        for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
            GuestConnection guest(st.port, st.fingerprint, 5000ms, address);
            EXPECT_EQ(guest.request("POST", "/mp/say", R"({"text":"still here"})", auth).status, 202u) << c.name << " " << address;
        }
        // Some of the flood is still connected, so the guest was served beside it and not because
        // it had gone.
        EXPECT_GT(flood.open(), 0u) << c.name << ": the flood was let go";
    }
}

}  // namespace
}  // namespace ovik::test

namespace ovik::test {
namespace {

// A mapper the test scripts: a grant or a failure, and a record of what it was asked.
class ScriptedMapper final : public multiplayer::PortMapper {
public:
    // Read when map() runs, so a test sets it before the host starts.
    bool fail = false;
    // Counted on the runtime's threads and read on the test's, hence atomic.
    std::atomic<int> removed{0};
    bool available() const override { return true; }
    core::Task<multiplayer::MapGrant> map(std::uint16_t port) override {
        // Thrown inside the coroutine, so it reaches whoever awaits the mapping, as a failure of a
        // real gateway would.
        if (fail) throw Error("upnp: no gateway; pcp/nat-pmp: no answer");
        // The external port is fixed at 41000 instead of repeating the host's port, so a check can
        // tell which of the two was reported.
        multiplayer::MapRecord record{"upnp", "192.0.2.1", "192.0.2.7", port, 41000, std::nullopt, 3600, multiplayer::Proto::Tcp};
        co_return multiplayer::MapGrant{record, std::string("198.51.100.4")};
    }
    core::Task<void> renew(multiplayer::MapRecord) override { co_return; }
    core::Task<void> remove(multiplayer::MapRecord) override {
        ++removed;
        co_return;
    }
};

// Adds a host that is started with port mapping on and a mapper chosen by the test.
class MpPortMap : public MpHost {
protected:
    multiplayer::MpStatus start_mapped(const std::shared_ptr<ScriptedMapper>& mapper) {
        auto e = env(folder / "multiplayer");
        e.mapper = mapper;
        // Passes true where the plain start passes false: this turns the mapping on.
        auto f = boost::asio::co_spawn(rt.io_executor(), multiplayer::mp_start_with(mp, e, 0, {}, {}, true, std::nullopt),
                                       boost::asio::use_future);
        return f.get();
    }
    // The mapping goes on after the start has returned, so its state is polled for up to three
    // seconds. An empty result means the state did not come, and callers assert on it before they
    // use it.
    std::optional<multiplayer::MapStatus> wait_map(const std::string& state) {
        for (int i = 0; i < 300; ++i) {
            auto m = multiplayer::mp_status(mp).map;
            if (m && m->state == state) return m;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
};

TEST_F(MpPortMap, GrantedMappingIsReportedAndDeletedAtStop) {
    auto mapper = std::make_shared<ScriptedMapper>();
    start_mapped(mapper);
    auto open = wait_map("open");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->via, "upnp");
    EXPECT_EQ(open->external_port, 41000);
    auto st = multiplayer::mp_status(mp);
    ASSERT_FALSE(st.addrs.empty());
    // The public address comes first in the list and is put together from the granted IP and the
    // external port.
    EXPECT_EQ(st.addrs[0]["addr"], "198.51.100.4:41000");
    EXPECT_EQ(st.addrs[0]["kind"], "public");
    // The record reaches the page before the change that shows it open.
    auto ev = shell.events();
    auto record = std::find_if(ev.begin(), ev.end(), [](const auto& e) { return e.first == "mp://portmap"; });
    ASSERT_NE(record, ev.end());
    EXPECT_EQ(record->second["external_port"], 41000);
    // The search begins at the record, so a change sent earlier, while the mapping was still being
    // tried, does not count.
    EXPECT_NE(std::find_if(record, ev.end(), [](const auto& e) { return e.first == "mp://changed"; }), ev.end());
    multiplayer::mp_exit_teardown(mp, rt);
    EXPECT_EQ(shell.count("mp://portmap"), 2);  // the record, then null so the page forgets it
    // Starts as 0, not null, so the check for null passes only if an event really brought one.
    Json last_record = 0;
    for (const auto& [name, payload] : shell.events())
        if (name == "mp://portmap") last_record = payload;
    EXPECT_TRUE(last_record.is_null());
    EXPECT_EQ(mapper->removed.load(), 1);  // the exit path waited for the deletion
}

TEST_F(MpPortMap, FailedMappingKeepsBothTexts) {
    auto mapper = std::make_shared<ScriptedMapper>();
    mapper->fail = true;
    start_mapped(mapper);
    auto failed = wait_map("failed");
    ASSERT_TRUE(failed);
    // The mapper's text reaches the status unchanged, with the outcome of both ways in it.
    EXPECT_EQ(failed->error, "upnp: no gateway; pcp/nat-pmp: no answer");
    nlohmann::ordered_json j = *failed;
    EXPECT_EQ(j.dump(), R"({"state":"failed","via":"","external_ip":null,"external_port":null,"error":"upnp: no gateway; pcp/nat-pmp: no answer"})");
    multiplayer::mp_stop(mp, rt);
    // No mapping was granted, so the page got no record and needs no null to forget one at the
    // stop.
    EXPECT_EQ(shell.count("mp://portmap"), 0);
}

TEST_F(MpPortMap, ProgramMapperMapsNothing) {
    // Mapping is asked for, but the environment is left without a mapper, so the status has no map
    // at all instead of a failed one.
    auto e = env(folder / "multiplayer");
    auto f = boost::asio::co_spawn(rt.io_executor(), multiplayer::mp_start_with(mp, e, 0, {}, {}, true, std::nullopt),
                                   boost::asio::use_future);
    EXPECT_FALSE(f.get().map);
}

}  // namespace
}  // namespace ovik::test
