// The public fetch guard against loopback fakes. The program's own policy refuses every
// loopback address, so most cases hand the guard a policy in which 127.0.0.1 alone stands in
// for a public host (and 127.0.0.2 for a private one) and names resolve from a table. Which
// ranges count as private is the classifier's table (fetch_address_category_test); no test
// here names an address outside this machine, so a faulty guard cannot send traffic out.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/error.hpp"
#include "fakes/http_server.hpp"
#include "models/netguard.hpp"
#include "support/http_loop.hpp"

namespace ovik::models {
namespace {

using namespace std::chrono_literals;

const IpAddr kPublic = IpAddr::v4_of(127, 0, 0, 1);
const IpAddr kPrivate = IpAddr::v4_of(127, 0, 0, 2);
// The text for a refused first address. A refusal after a redirect has a different wording, so the
// tests can tell which check fired.
constexpr const char* kFirstHopRefusal = "that address is on a private network; only public webpages can be fetched";

// Stands in for the name lookup: answers come from the table, and each question is recorded with
// the time it was allowed. The lock covers lookup() alone. The tests fill the table before a fetch
// and read the record after it has returned, so they take no lock.
struct Names {
    std::mutex m;
    std::map<std::string, LookupResult> table;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> asked;

    LookupResult lookup(const std::string& host, std::uint16_t, std::chrono::milliseconds budget) {
        std::lock_guard lock(m);
        asked.emplace_back(host, budget);
        auto it = table.find(host);
        // A name missing from the table gives a default LookupResult, which the guard reports as a
        // failed lookup.
        return it == table.end() ? LookupResult{} : it->second;
    }
};

class Guard : public ::testing::Test {
protected:
    test::HttpLoop loop;
    fakes::HttpServer server;
    // Must be declared before the guard, whose initializer copies this pointer. The copy in the
    // lookup function keeps the table alive for as long as the guard may call it.
    std::shared_ptr<Names> names = std::make_shared<Names>();
    PublicFetchGuard guard{GuardPolicy{
        [](const IpAddr& a) { return !(a == kPublic) && is_special_addr(a); },
        [n = names](const std::string& h, std::uint16_t p, std::chrono::milliseconds b) { return n->lookup(h, p, b); }}};

    // The three names cover a plain success, an answer that mixes a public with a private address,
    // and a lookup that runs out of time.
    void SetUp() override {
        server.route("GET", "/page", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(200, "public page"); });
        names->table["public.test"] = {LookupResult::Kind::Found, {kPublic}};
        names->table["mixed.test"] = {LookupResult::Kind::Found, {kPublic, kPrivate}};
        names->table["slow.test"] = {LookupResult::Kind::TimedOut, {}};
    }

    // Puts the server's port behind whatever host is given, so a connection that slipped through
    // to it would show up in its request list.
    std::string url(const std::string& host, const std::string& path) const {
        return "http://" + host + ":" + std::to_string(server.port()) + path;
    }

    std::unique_ptr<GuardedAnswer> fetch(const PublicFetchGuard& g, std::chrono::milliseconds limit, const std::string& u,
                                         std::optional<std::string> bearer) {
        return loop.run(g.fetch(loop.http, limit, u, std::move(bearer)));
    }

    // The fetch's failure text, or "" when it gave an answer.
    std::string failure(const PublicFetchGuard& g, const std::string& u, std::optional<std::string> bearer = {},
                        std::chrono::milliseconds limit = 10s) {
        // Just Error is turned into text. Another exception passes through and fails the test
        // instead of looking like a refusal.
        try {
            fetch(g, limit, u, bearer);
            return "";
        } catch (const Error& e) {
            return e.what();
        }
    }

    std::string read_all(GuardedAnswer& a) {
        std::string body, piece;
        for (;;) {
            // next_piece() fills the string it is given, and the loop gathers the pieces until the
            // end. On a failure the result holds the bytes received so far, then "failed: " and
            // the cause, so one comparison covers both.
            switch (loop.run(a.next_piece(piece))) {
                case GuardedAnswer::Read::Piece: body += piece; break;
                case GuardedAnswer::Read::End: return body;
                case GuardedAnswer::Read::Failed: return body + "failed: " + a.failure_text();
            }
        }
    }

    // Registering a path a second time replaces its earlier answer, which the redirect chain test
    // relies on.
    void redirect(const std::string& path, const std::string& location, unsigned status = 302) {
        server.route("GET", path, [location, status](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
            r.respond(status, "", {{"Location", location}});
        });
    }
};

TEST_F(Guard, TheProgramsPolicyRefusesTheOwnMachineBeforeConnecting) {
    const PublicFetchGuard real;
    for (const std::string host : {"127.0.0.1", "localhost", "[::1]", "[::ffff:127.0.0.1]", "[64:ff9b::7f00:1]", "0x7f.1"})
        EXPECT_EQ(failure(real, url(host, "/page")), kFirstHopRefusal) << host;
    EXPECT_EQ(failure(real, "http://0.0.0.0:1/"), kFirstHopRefusal);
    // An empty request list shows that the refusal came before a request was sent and not after an
    // answer was received.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Guard, FetchesAPublicAddressThroughThePinnedLookup) {
    auto answer = fetch(guard, 10s, url("public.test", "/page"), std::nullopt);
    EXPECT_EQ(answer->status(), 200);
    EXPECT_EQ(answer->final_url(), url("public.test", "/page"));
    EXPECT_EQ(read_all(*answer), "public page");
    // The system resolver knows no such name: the connection went to the approved address.
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    // The Host header keeps the name from the URL although the connection goes to an address, so a
    // server that hosts several names can still tell them apart.
    EXPECT_EQ(got[0].header("Host"), "public.test:" + std::to_string(server.port()));
    // rfind with position 0 tests for a prefix. A missing header becomes an empty string and fails
    // the check.
    EXPECT_EQ(got[0].header("User-Agent").value_or("").rfind("qel-vode/", 0), 0u);
    EXPECT_FALSE(got[0].header("Authorization"));
    // The name was looked up once. A second lookup could give another address than the one that
    // was approved.
    EXPECT_EQ(names->asked.size(), 1u);

    auto literal = fetch(guard, 10s, url("127.0.0.1", "/page"), std::nullopt);
    EXPECT_EQ(literal->status(), 200);
    EXPECT_EQ(names->asked.size(), 1u);  // an address literal is not looked up
}

TEST_F(Guard, RefusalsAndTheirTexts) {
    const struct {
        std::string url;
        const char* text;
    } cases[] = {
        {url("mixed.test", "/page"), kFirstHopRefusal},  // one private address among public ones
        {url("127.0.0.2", "/page"), kFirstHopRefusal},
        {url("[::ffff:127.0.0.2]", "/page"), kFirstHopRefusal},
        {url("nowhere.test", "/"), "couldn't look up nowhere.test"},
        {url("slow.test", "/"), "couldn't look up slow.test in time"},
        {"ftp://public.test/file", "only http(s) links can be fetched"},
        {"file:///etc/passwd", "only http(s) links can be fetched"},
        {"::not a url::", "that doesn't look like a valid URL"},
        {"", "that doesn't look like a valid URL"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(guard, c.url), c.text) << c.url;
    // None of the refused URLs led to a request, including the mixed name, one of whose addresses
    // is the server's own.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Guard, EveryRedirectHopIsCheckedAgain) {
    redirect("/to-private", "http://127.0.0.2:" + std::to_string(server.port()) + "/page");
    // The target is a name, so it has to be looked up again before its private address can be
    // noticed.
    redirect("/to-private-name", url("mixed.test", "/page"));
    redirect("/to-ftp", "ftp://public.test/file");
    EXPECT_EQ(failure(guard, url("127.0.0.1", "/to-private")), "redirected to a private address");
    EXPECT_EQ(failure(guard, url("public.test", "/to-private-name")), "redirected to a private address");
    EXPECT_EQ(failure(guard, url("127.0.0.1", "/to-ftp")), "only http(s) links can be fetched");
    // The three requests are the redirecting pages themselves, one for each fetch.
    EXPECT_EQ(server.requests().size(), 3u);  // none of the targets was requested
}

TEST_F(Guard, FollowsFiveRedirectsAndRefusesTheSixth) {
    // Gives /r0 to /r5 a redirect each. The next statement then turns /r5 into a final page,
    // leaving five redirects and six requests.
    for (int i = 0; i < 6; ++i) redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1));
    server.route("GET", "/r5", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(200, "end of chain"); });
    auto answer = fetch(guard, 10s, url("public.test", "/r0"), std::nullopt);
    EXPECT_EQ(read_all(*answer), "end of chain");
    EXPECT_EQ(answer->final_url(), url("public.test", "/r5"));
    EXPECT_EQ(server.requests().size(), 6u);

    // With /r5 redirecting again the chain needs a sixth hop. The second fetch makes six more
    // requests and stops, which brings the count to twelve.
    redirect("/r5", "/r6");
    EXPECT_EQ(failure(guard, url("public.test", "/r0")), "too many redirects");
    const auto got = server.requests();
    EXPECT_EQ(got.size(), 12u);
    EXPECT_EQ(got.back().path, "/r5");  // /r6 is never asked for
}

TEST_F(Guard, RelativeAndUnusableLocations) {
    // Resolved against the folder /a/b/, two steps up lead to the root, so the target is /page.
    redirect("/a/b/next", "../../page");
    redirect("/dir/start", "/page");
    server.route("GET", "/no-location", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(302, "stay"); });
    server.route("GET", "/odd-location", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
        // The answer is sent as raw bytes so that the Location can hold non-ASCII characters. The
        // guard does not follow it.
        r.raw("HTTP/1.1 302 Found\r\nLocation: /p\xc3\xa4ge\r\nContent-Length: 4\r\nConnection: close\r\n\r\nodd!");
    });
    EXPECT_EQ(read_all(*fetch(guard, 10s, url("public.test", "/a/b/next"), std::nullopt)), "public page");
    EXPECT_EQ(read_all(*fetch(guard, 10s, url("public.test", "/dir/start"), std::nullopt)), "public page");

    auto none = fetch(guard, 10s, url("public.test", "/no-location"), std::nullopt);
    // A redirect without a usable Location is handed to the caller as an ordinary answer, with its
    // own status and body.
    EXPECT_EQ(none->status(), 302);
    EXPECT_EQ(read_all(*none), "stay");
    auto odd = fetch(guard, 10s, url("public.test", "/odd-location"), std::nullopt);
    EXPECT_EQ(odd->status(), 302);
    EXPECT_EQ(read_all(*odd), "odd!");
}

TEST_F(Guard, TheBearerTokenStaysWithTheFirstOrigin) {
    // Same host as the main server but another port, which is enough to make it a different
    // origin.
    fakes::HttpServer other;
    other.route("GET", "/page", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(200, "other"); });
    redirect("/same", "/page");
    redirect("/elsewhere", "http://127.0.0.1:" + std::to_string(other.port()) + "/page");

    fetch(guard, 10s, url("127.0.0.1", "/same"), "tok");
    auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].header("Authorization"), "Bearer tok");
    // Scheme, host and port are unchanged by this redirect, so the token goes along to the second
    // request.
    EXPECT_EQ(got[1].header("Authorization"), "Bearer tok");

    fetch(guard, 10s, url("127.0.0.1", "/elsewhere"), "tok");
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer tok");
    ASSERT_EQ(other.requests().size(), 1u);
    // The request did reach the other server, but without the token.
    EXPECT_FALSE(other.requests()[0].header("Authorization"));

    fetch(guard, 10s, url("127.0.0.1", "/page"), "");
    // An empty token sends no Authorization header at all.
    EXPECT_FALSE(server.requests().back().header("Authorization"));
}

TEST_F(Guard, OneDeadlineCoversEveryHopAndTheBody) {
    server.route("GET", "/slow-redirect", [&](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
        // Uses up 700 ms of the 3000 ms limit, so at most 2300 ms remain for the second hop. The
        // check below allows 2400 ms. If each hop started with a fresh limit, the second lookup
        // would get about 3000 ms and fail it.
        r.sleep_for(700ms);
        r.respond(302, "", {{"Location", url("public.test", "/slow-page")}});
    });
    server.route("GET", "/slow-page", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
        r.sleep_for(5s);
        r.respond(200, "too late");
    });
    // The first hop leaves most of the limit, so a slow loopback answer still times out on the second.
    const std::string text = failure(guard, url("public.test", "/slow-redirect"), std::nullopt, 3000ms);
    // The error names the URL of the hop that failed, not the one the caller asked for.
    EXPECT_EQ(text.rfind("couldn't fetch the page: error sending request for url (" + url("public.test", "/slow-page") + ")", 0), 0u) << text;
    EXPECT_NE(text.find("Timeout"), std::string::npos) << text;
    ASSERT_EQ(names->asked.size(), 2u);
    EXPECT_LE(names->asked[0].second, 3000ms);
    EXPECT_LT(names->asked[1].second, 2400ms);  // only what the first hop left

    // The body must arrive within the same limit.
    server.route("GET", "/slow-body", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
        r.start(200);
        r.write("first ");
        r.sleep_for(3s);
        r.write("second");
    });
    const auto start = std::chrono::steady_clock::now();
    auto answer = fetch(guard, 500ms, url("127.0.0.1", "/slow-body"), std::nullopt);
    const std::string body = read_all(*answer);
    // "first " had arrived before the limit, so it is kept in front of the failure text that
    // read_all() adds.
    EXPECT_EQ(body.rfind("first failed: ", 0), 0u) << body;
    // The server pauses for 3 s before the second part, so finishing sooner shows that the limit
    // of 500 ms ended the read and not the server.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(Guard, ConnectionFailuresCarryTheirCauses) {
    fakes::HttpServer gone;
    // The port has to be read before the server stops. Afterwards nothing answers there, and the
    // connection fails although the address itself is approved.
    const std::string target = "http://127.0.0.1:" + std::to_string(gone.port()) + "/";
    gone.stop();
    const std::string text = failure(guard, target);
    // Just the fixed start is compared, as the cause after the colon depends on the system.
    EXPECT_EQ(text.rfind("couldn't fetch the page: error sending request for url (" + target + "): ", 0), 0u) << text;
}

// Tests the transfer below the guard directly: the list of allowed peers is enforced when a socket
// is opened, independent of the check on the looked-up addresses.
TEST(GuardTransfer, OpensSocketsOnlyToApprovedAddresses) {
    test::HttpLoop loop;
    fakes::HttpServer server;
    server.route("GET", "/", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(200, "x"); });
    TransferSpec spec;
    spec.url = server.base_url() + "/";
    // Through a proxy the connected peer would be the proxy and not the host in the URL, so the
    // peer list would be compared with the wrong address.
    spec.no_proxy = true;
    spec.allowed_peers = std::vector<IpAddr>{kPrivate};
    HttpStream refused(loop.http, spec);
    EXPECT_EQ(loop.run(refused.wait_head()), HttpStream::Step::Failed);
    EXPECT_TRUE(server.requests().empty());

    spec.allowed_peers = std::vector<IpAddr>{kPublic};
    HttpStream allowed(loop.http, spec);
    EXPECT_EQ(loop.run(allowed.wait_head()), HttpStream::Step::Ready);
    // With the right address on the list the same transfer succeeds, which shows that the list
    // alone caused the failure above.
    EXPECT_EQ(allowed.peer(), kPublic);
}

}  // namespace
}  // namespace ovik::models
