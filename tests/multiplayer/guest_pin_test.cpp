// The pinned TLS of the guest's requests and the reply limits, against scripted hosts.
#include "multiplayer/guest_fixture.hpp"

#include <chrono>
#include <functional>
#include <thread>

#include "multiplayer/guest/guest_http.hpp"
#include "core/self_signed_cert.hpp"

namespace ovik::test {
namespace {

using multiplayer::GuestCall;

class GuestPin : public GuestSide {
protected:
    multiplayer::GuestReply send(const std::string& pin, const std::string& addr, GuestCall call = {}) {
        if (call.route.empty()) call.route = "/mp/turn";
        return run(multiplayer::guest_call(http, guest.tunnels, pin, addr, call));
    }
    std::string outcome(const std::string& pin, const std::string& addr, GuestCall call = {}) {
        auto r = send(pin, addr, std::move(call));
        return r.failure.value_or("ok " + std::to_string(r.status));
    }
};

TEST_F(GuestPin, OnlyTheFingerprintDecides) {
    host.script("/mp/turn", {Reply{}});
    std::string upper = fp;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string spaced = fp;
    spaced[10] = ' ';
    const auto other = multiplayer::mp_fingerprint(multiplayer::make_self_signed_pair().cert_pem);
    const std::vector<std::pair<std::string, std::string>> cases{
        {fp, "ok 200"},           {upper, "ok 200"},          {fp.substr(0, 63), "pin"},
        {fp + "0", "pin"},        {spaced, "pin"},            {"", "pin"},
        {other, "pin"},
    };
    for (const auto& [pin, want] : cases) EXPECT_EQ(outcome(pin, host.addr()), want) << pin;
    EXPECT_EQ(outcome(fp, closed_addr()), "unreachable");
    EXPECT_EQ(outcome(fp, "ws://127.0.0.1:9/v1/join/short"), "relay_unreachable");
}

TEST_F(GuestPin, ExpiredAndOtherNameCertificatesPassOnTheirHash) {
    core::SelfSignedSpec expired{"qel-chat-multiplayer", {}, std::pair<std::string, std::string>{"20010101000000Z", "20020101000000Z"}, 0};
    core::SelfSignedSpec named{"other.example", {"other.example"}, std::nullopt, 3600};
    for (const auto& spec : {expired, named}) {
        const auto p = core::make_self_signed(spec);
        fakes::FakeMpHost other(p.cert_pem, p.key_pem);
        other.script("/mp/turn", {Reply{}});
        EXPECT_EQ(outcome(multiplayer::mp_fingerprint(p.cert_pem), other.addr()), "ok 200") << spec.common_name;
        EXPECT_EQ(outcome(fp, other.addr()), "pin") << spec.common_name;
    }
}

TEST_F(GuestPin, RepliesAreReadWithinTheirLimits) {
    const std::string mib(multiplayer::kReplyLimit, 'x');
    Reply refusal_long{500, "application/json", R"({"error":"text_busy","pad":")" + std::string(70000, 'p') + "\"}"};
    Reply declared{200, "application/json", "{}"};
    declared.declared_length = std::to_string(multiplayer::kReplyLimit + 1);
    Reply unsized{200, "application/json", mib + "x"};
    unsized.no_length = true;
    struct Case {
        const char* what;
        Reply reply;
        std::string want;
    };
    const std::vector<Case> cases{
        {"limit", Reply{200, "application/json", mib}, "ok 200"},
        {"one over", Reply{200, "application/json", mib + "x"}, "too_big"},
        {"one over, no length", unsized, "too_big"},
        {"declared over", declared, "too_big"},
        {"refusal word", Reply{500, "application/json", R"({"error":"text_busy"})"}, "text_busy"},
        {"refusal over 64 KiB", refusal_long, "http_500"},
        {"html", Reply{502, "text/html", "<html>bad gateway</html>"}, "http_502"},
        {"word not text", Reply{409, "application/json", R"({"error":7})"}, "http_409"},
        {"too deep", Reply{409, "application/json", std::string(200, '[') + std::string(200, ']')}, "http_409"},
    };
    for (const auto& c : cases) {
        host.script("/mp/text", {c.reply});
        GuestCall call;
        call.route = "/mp/text";
        EXPECT_EQ(outcome(fp, host.addr(), call), c.want) << c.what;
    }
}

// A plain pinned exchange on the engine, read to its end: the status, or 0 without a reply.
core::Task<long> pinned_exchange(core::HttpEngine& http, core::HttpSpec spec) {
    core::HttpExchange ex(http, std::move(spec));
    if (co_await ex.head() != core::HttpExchange::Step::Ready) co_return 0;
    std::string piece;
    while (co_await ex.next_piece(piece) == core::HttpExchange::Step::Piece) {
    }
    co_return ex.status();
}

bool soon(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(GuestPin, CommandsOfOnePinReuseOneConnectionThatNoOtherPinGets) {
    host.keep_alive(true);
    host.script("/mp/turn", {Reply{}});
    std::string upper = fp;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    GuestCall unread;  // the common commands: a success's body is not read
    unread.read_body = false;
    EXPECT_EQ(outcome(fp, host.addr(), unread), "ok 200");
    EXPECT_EQ(outcome(upper, host.addr()), "ok 200");  // the same pin once lowered
    EXPECT_EQ(host.connections(), 1u);

    // Another pin is never handed that connection: it makes its own, and its check fails there.
    const auto other = multiplayer::mp_fingerprint(multiplayer::make_self_signed_pair().cert_pem);
    EXPECT_EQ(outcome(other, host.addr()), "pin");
    EXPECT_EQ(host.connections(), 2u);
    // The join's client is its own too, and leaves nothing open.
    GuestCall own;
    own.shared_client = false;
    EXPECT_EQ(outcome(fp, host.addr(), own), "ok 200");
    EXPECT_EQ(host.connections(), 3u);
    EXPECT_TRUE(soon([&] { return host.open_connections() == 1; }));

    EXPECT_EQ(outcome(fp, host.addr()), "ok 200");
    EXPECT_EQ(host.connections(), 3u);
    EXPECT_EQ(host.requests("/mp/turn").size(), 4u);  // the other pin never got as far as a request
}

TEST_F(GuestPin, AtMostOneIdleConnectionIsKeptAndOnlyForItsIdleTime) {
    host.keep_alive(true);
    Reply slow;
    slow.delay = std::chrono::milliseconds(300);
    host.script("/mp/turn", {slow});
    auto spec = [&] {
        auto s = multiplayer::guest_spec(fp, "https://" + host.addr() + "/mp/turn");
        s.pin_keep_idle = std::chrono::milliseconds(500);
        return s;
    };
    // Two at once: the second gets a connection of its own, closed when it ends.
    auto first = boost::asio::co_spawn(rt.io_executor(), pinned_exchange(http, spec()), boost::asio::use_future);
    auto second = boost::asio::co_spawn(rt.io_executor(), pinned_exchange(http, spec()), boost::asio::use_future);
    EXPECT_EQ(first.get(), 200);
    EXPECT_EQ(second.get(), 200);
    EXPECT_EQ(host.connections(), 2u);
    EXPECT_TRUE(soon([&] { return host.open_connections() == 1; }));
    EXPECT_EQ(run(pinned_exchange(http, spec())), 200);
    EXPECT_EQ(host.connections(), 2u);

    // Unused for its idle time, the kept connection is closed, and the next request opens one.
    EXPECT_TRUE(soon([&] { return host.open_connections() == 0; }));
    EXPECT_EQ(run(pinned_exchange(http, spec())), 200);
    EXPECT_EQ(host.connections(), 3u);
}

// Transfers follow one another on kept sockets and on the engine's one timer: a kept
// connection the host has closed is replaced by a new socket, and a deadline earlier or later
// than the one still armed from the transfer before ends its own transfer on time.
TEST_F(GuestPin, TheNextTransferOnKeptSocketsAndTheTimerIsServedAsANewOne) {
    host.keep_alive(true);
    host.script("/mp/turn", {Reply{}});
    EXPECT_EQ(outcome(fp, host.addr()), "ok 200");
    host.keep_alive(false);  // the next reply closes the kept connection
    EXPECT_EQ(outcome(fp, host.addr()), "ok 200");
    EXPECT_EQ(outcome(fp, host.addr()), "ok 200");
    EXPECT_EQ(host.connections(), 2u);

    Reply slow;
    slow.delay = std::chrono::seconds(3);
    host.script("/mp/slow", {slow});
    struct Case {
        const char* what;
        std::chrono::milliseconds before, timeout;
    };
    const Case cases[] = {
        {"after a later deadline", std::chrono::seconds(10), std::chrono::milliseconds(300)},
        {"after an earlier deadline", std::chrono::milliseconds(300), std::chrono::milliseconds(900)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto spec = [&](const char* route, std::chrono::milliseconds timeout) {
            auto s = multiplayer::guest_spec(fp, "https://" + host.addr() + route);
            s.total_timeout = timeout;
            return s;
        };
        EXPECT_EQ(run(pinned_exchange(http, spec("/mp/turn", c.before))), 200);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(run(pinned_exchange(http, spec("/mp/slow", c.timeout))), 0);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, c.timeout);
        EXPECT_LT(took, c.timeout + std::chrono::seconds(1));
    }
}

}  // namespace
}  // namespace ovik::test
