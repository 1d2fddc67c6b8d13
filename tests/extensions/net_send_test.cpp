// Sending a reviewed plan to a loopback peer that records what arrives: exactly the plan's
// headers, no redirect followed, the reply cap, time-outs and refusals as outcome codes, and
// no socket to an address outside the plan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extensions/net_send.hpp"
#include "fakes/http_server.hpp"
#include "fakes/https_server.hpp"
#include "support/http_loop.hpp"
#include "support/scoped_env.hpp"

using namespace ovik;
using namespace ovik::extensions;
using namespace std::chrono_literals;

namespace {

// Each TEST_F gets a fresh peer, loop and broker state, so counts from server.requests() start at
// zero. The members are destroyed in reverse order, which keeps the peer alive until the loop is
// gone.
struct Send : ::testing::Test {
    fakes::HttpServer server;
    test::HttpLoop loop;
    // Both durations are well under the 5 s the silent route sleeps, so that test ends on the
    // client's limit and not on a late reply.
    NetState net{core::system_clock(), {}, SendPolicy{"", 2000ms, 1500ms}};

    // Builds a plan that the sender accepts as it stands. Tests then change one thing at a time,
    // so a refusal can be put down to that change.
    RequestPlan plan_for(const std::string& path, const std::string& method = "GET") {
        RequestPlan p;
        p.method = method;
        p.url = server.url(path);
        p.host = "127.0.0.1";
        p.port = server.port();
        p.addrs = {"127.0.0.1"};
        // The peer speaks plain http, which the sender refuses with net_failed unless this flag is
        // set.
        p.local_service = true;
        // Names are in lower case and the order counts: the wire test lowers only the received
        // names and compares entry by entry.
        p.headers = {{"host", "127.0.0.1:" + std::to_string(server.port()), "app"},
                     {"user-agent", "QelVode-Extension/1", "app"},
                     {"accept", "*/*", "app"}};
        return p;
    }
    // The plan is taken by value, so the caller's copy is still there to compare with what the
    // peer recorded.
    Outcome send(RequestPlan p, const std::string& decision = "allowed_host") {
        return loop.run(net_request_perform(loop.http, net, std::move(p), decision));
    }
};

// Folds "no error" into an empty string, so success and error codes fit in one comparison or one
// table column.
std::string code(const Outcome& o) { return o.error.value_or(""); }

}  // namespace

// The peer must see six headers here: three from plan_for, x-key, x-empty and content-length. One
// that the HTTP layer adds or drops breaks the size check, and a reordered one breaks the loop.
TEST_F(Send, WireCarriesExactlyThePlansHeaders) {
    server.route("POST", "/echo", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(201, "ok"); });
    auto p = plan_for("/echo", "POST");
    p.headers.push_back({"x-key", "secret", "extension"});
    // An empty value is still a header and has to arrive, not vanish on the way.
    p.headers.push_back({"x-empty", "", "extension"});
    p.body = "{\"a\":1}";
    p.body_bytes = p.body->size();
    // The length (7 for this body) is part of the plan too. If the sender wrote its own as well,
    // the peer would count seven headers.
    p.headers.push_back({"content-length", std::to_string(p.body_bytes), "app"});
    const auto o = send(p);
    // Stops here on failure, because the lines below dereference the optional response and log.
    ASSERT_EQ(code(o), "");
    EXPECT_EQ(o.response->status, 201);
    EXPECT_EQ(o.log->ip, "127.0.0.1");
    EXPECT_EQ(o.log->status, 201);
    EXPECT_EQ(o.log->response_bytes, 2u);
    EXPECT_EQ(o.log->request_bytes, p.body_bytes);

    const auto got = server.requests().at(0);
    std::vector<std::string> names;
    for (const auto& [n, v] : got.headers) names.push_back(n + ": " + v);
    // Compare names case-blind, values exactly, in order.
    ASSERT_EQ(got.headers.size(), p.headers.size()) << testing::PrintToString(names);
    for (std::size_t i = 0; i < p.headers.size(); ++i) {
        std::string n = got.headers[i].first;
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which a plain char may hold.
        for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(n, p.headers[i].name);
        EXPECT_EQ(got.headers[i].second, p.headers[i].value);
    }
    EXPECT_EQ(got.body, *p.body);
}

TEST_F(Send, RepliesComeBackAsTheyAre) {
    server.route("GET", "/moved", [&](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
        // The target is on this same peer, so a followed redirect would show up as a second
        // recorded request.
        r.respond(302, "", {{"Location", server.url("/target")}});
    });
    server.route("GET", "/missing", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(404, "nope"); });
    server.route("GET", "/broken", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(500, "boom"); });
    server.route("GET", "/bytes", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
        // The literal is split because a hex escape takes every hex digit after it: without the
        // gap, the b would be read as part of the escape.
        r.respond(200, "a\xFF" "b", {{"X-Odd", "v\xC3"}});
    });
    const auto moved = send(plan_for("/moved"));
    EXPECT_EQ(moved.response->status, 302);
    // Holds only at this point, before the later sends add their own requests.
    EXPECT_EQ(server.requests().size(), 1u) << "the location is not fetched";
    EXPECT_EQ(send(plan_for("/missing")).response->body, "nope");
    EXPECT_EQ(send(plan_for("/broken")).response->status, 500);
    const auto odd = send(plan_for("/bytes"));
    // The lone 0xFF is not valid UTF-8 and comes back as U+FFFD, three bytes long, so the text
    // grows from 3 to 5 bytes while the log still counts the 3 received.
    EXPECT_EQ(odd.response->body, "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(odd.log->response_bytes, 3u);
    bool found = false;
    // The name was sent as X-Odd and is looked up in lower case. If it is missing, found stays
    // false and the test fails.
    for (const auto& [n, v] : odd.response->headers)
        if (n == "x-odd") found = v == "v\xEF\xBF\xBD";
    EXPECT_TRUE(found);
}

TEST_F(Send, ReplyCap) {
    auto body_route = [&](const std::string& path, std::size_t size, bool with_length) {
        // Size and flag are captured by value because the handler runs after body_route has
        // returned.
        server.route("GET", path, [size, with_length](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
            if (with_length) {
                r.respond(200, std::string(size, 'x'));
                return;
            }
            // No length is given here, so the sender can notice an oversized body only by counting
            // what arrives.
            r.start(200);
            r.write(std::string(size, 'x'));
            r.finish();
        });
    };
    struct Case {
        std::string path;
        std::size_t size;
        bool with_length;
        std::string code;
    };
    // The limit is inclusive: NET_REPLY_MAX bytes pass and one more fails, with or without a
    // declared length.
    const std::vector<Case> cases = {
        {"/exact", NET_REPLY_MAX, true, ""},
        {"/over", NET_REPLY_MAX + 1, true, "net_response_too_large"},
        {"/exact-chunked", NET_REPLY_MAX, false, ""},
        {"/over-chunked", NET_REPLY_MAX + 1, false, "net_response_too_large"},
    };
    for (const auto& c : cases) {
        body_route(c.path, c.size, c.with_length);
        const auto o = send(plan_for(c.path));
        EXPECT_EQ(code(o), c.code) << c.path;
        if (c.code.empty()) EXPECT_EQ(o.response->body.size(), c.size) << c.path;
        else EXPECT_FALSE(o.log->status) << "a failed line carries the code only";
    }
}

TEST_F(Send, TimeoutsRefusalsAndAddressesOutsideThePlan) {
    server.route("GET", "/silent", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.sleep_for(5s); });
    EXPECT_EQ(code(send(plan_for("/silent"))), "net_timeout");

    // The inner scope destroys a second peer once its port is known, which leaves a port that
    // nobody is expected to listen on.
    std::uint16_t closed = 0;
    {
        fakes::HttpServer gone;
        closed = gone.port();
    }
    auto refused = plan_for("/");
    refused.url = "http://127.0.0.1:" + std::to_string(closed) + "/";
    refused.port = closed;
    EXPECT_EQ(code(send(refused)), "net_connect");

    // Earlier sends may already be recorded, so the check compares against this count and not
    // against zero.
    const std::size_t before = server.requests().size();
    auto outside = plan_for("/");
    outside.addrs = {"127.0.0.2"};
    EXPECT_EQ(code(send(outside)), "net_connect");
    EXPECT_EQ(server.requests().size(), before) << "no request reached an address the user did not review";
}

TEST_F(Send, ProxyFromTheEnvironmentIsIgnored) {
    // The proxy is a working listener, so a client that obeyed either variable would leave a
    // request in its record.
    fakes::HttpServer proxy;
    test::ScopedEnvVar http_proxy("http_proxy", proxy.base_url());
    test::ScopedEnvVar all_proxy("ALL_PROXY", proxy.base_url());
    server.route("GET", "/direct", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(200, "d"); });
    EXPECT_EQ(send(plan_for("/direct")).response->body, "d");
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(Send, OnlyHttpsUnlessALocalService) {
    auto p = plan_for("/");
    // Everything else matches a plan that works, so the refusal comes from this flag together with
    // the http URL. The empty record shows that it falls before sending.
    p.local_service = false;
    EXPECT_EQ(code(send(p)), "net_failed");
    EXPECT_TRUE(server.requests().empty());
}

TEST(SendTls, HttpsGoesToTheReviewedAddressUnderTheTrustGiven) {
    fakes::HttpsServer server({"api.service.test"}, "secure");
    test::HttpLoop loop;
    RequestPlan p;
    p.method = "GET";
    p.host = "api.service.test";
    p.port = server.port();
    p.url = "https://api.service.test:" + std::to_string(p.port) + "/";
    p.addrs = {"127.0.0.1"};  // the name is never looked up: it goes where the plan says
    p.headers = {{"host", "api.service.test:" + std::to_string(p.port), "app"}};

    // The trust comes from the policy: the server's own CA is handed over as PEM, so its
    // certificate for api.service.test can be verified.
    NetState trusting{core::system_clock(), {}, SendPolicy{server.ca_pem(), 2000ms, 5000ms}};
    const auto ok = loop.run(net_request_perform(loop.http, trusting, p, "allowed_host"));
    ASSERT_TRUE(ok.response) << ok.error.value_or("");
    EXPECT_EQ(ok.response->body, "secure");
    // One entry means one request, and its Host is the planned name with the port, not the address
    // connected to.
    EXPECT_EQ(server.hosts(), std::vector<std::string>{"api.service.test:" + std::to_string(p.port)});

    // Same plan and same server, only the trust differs. The failed verification is reported as
    // net_connect, the same code as a refused connection.
    NetState system{core::system_clock(), {}, SendPolicy{"", 2000ms, 5000ms}};
    EXPECT_EQ(loop.run(net_request_perform(loop.http, system, p, "allowed_host")).error, "net_connect");
}
