// The image generator's WebSocket bridge against the loopback fake.
#include "media/image_ws.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include <boost/asio/use_future.hpp>

#include "fakes/image_gen_ws.hpp"
#include "support/error_of.hpp"

namespace ovik::media {
namespace {

using namespace std::chrono_literals;
using test::error_of;
using Json = nlohmann::json;

// Payloads come from the runtime's io threads while the test thread waits, so the list is touched
// only under the mutex.
class Events : public ipc::EventSink {
public:
    void emit(const std::string& event, const ipc::EventPayload& payload) override {
        std::lock_guard lock(m_);
        // Other events are dropped but still wake the waiter, whose predicate then looks at the
        // count again.
        if (event == "image-ws") got_.push_back(payload);
        cv_.notify_all();
    }
    void emit_to(const std::string&, const std::string& event, const ipc::EventPayload& payload) override { emit(event, payload); }
    // Waits (bounded, never timed as a check) until `n` events arrived; all of them.
    std::vector<Json> wait(std::size_t n) {
        std::unique_lock lock(m_);
        // On timeout this returns whatever has arrived, so a test asserts the size before it
        // indexes the result.
        cv_.wait_for(lock, 20s, [&] { return got_.size() >= n; });
        return got_;
    }
    std::vector<Json> now() {
        std::lock_guard lock(m_);
        return got_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Json> got_;
};

// TearDown stops the runtime before any member is destroyed; otherwise a reader still on an io
// thread could reach a registry or sink that is gone.
struct Bridge : ::testing::Test {
    core::Runtime rt{core::RuntimeOptions{.io_threads = 2, .blocking_threads = 1}};
    Events events;
    // Optional, so that a test can put a registry with other limits in its place.
    std::optional<ImageWsRegistry> registry;
    void SetUp() override { registry.emplace(); }
    void TearDown() override { rt.shutdown(); }
    void open(const std::string& id, const std::string& url, std::optional<std::string> send = std::nullopt) {
        // The future carries the coroutine's exception, and get() throws it again on the test
        // thread, where error_of can catch it.
        boost::asio::co_spawn(rt.io_executor(), image_ws_open(rt, *registry, events, id, url, send),
                              boost::asio::use_future)
            .get();
    }
    template <class F>
    static void until(F done) {
        // Polls for up to 2000 x 10 ms = 20 s and gives up silently, so callers check the
        // condition again afterwards.
        for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    }
};

TEST(WsConnectAddress, FromTheUrl) {
    // Port 80 is added when the URL names none. "+80" is kept as written, while 99999, above the
    // highest port 65535, does not count as a port, so the result is "h:99999:80".
    const std::vector<std::pair<std::string, std::string>> ok = {
        {"ws://127.0.0.1:7801/API/x", "127.0.0.1:7801"}, {"ws://localhost/x", "localhost:80"},
        {"ws://[::1]/x", "[::1]:80"},                    {"ws://[::1]:9/x", "[::1]:9"},
        {"ws://h:+80?q", "h:+80"},                       {"ws://h:99999/", "h:99999:80"},
        {"ws://h", "h:80"},
    };
    for (const auto& [url, address] : ok) EXPECT_EQ(ws_connect_address(url), address) << url;
    for (const char* bad : {"WS://host/x", "wss://host/x", "http://host/"})
        EXPECT_EQ(error_of([&] { ws_connect_address(bad); }), "Only ws:// URLs are supported.") << bad;
    EXPECT_EQ(error_of([&] { ws_connect_address("ws:///x"); }), "No host in the URL.");
}

TEST_F(Bridge, RelaysInOrderThenClosed) {
    // The binary message starts with a zero byte, so its length 3 is given; a plain literal would
    // end there and be empty.
    fakes::ImageGenWs server({.wait_for_first = true,
                              .messages = {{false, "progress 0.5"}, {true, std::string("\x00\x01\x02", 3)}}});
    open("a", server.url("/ws?clientId=1"), R"({"prompt":"x"})");
    const auto got = events.wait(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].dump(), R"({"closed":false,"id":"a","text":"progress 0.5"})");
    // A binary message travels as base64 under "bin" instead of "text": 00 01 02 becomes "AAEC".
    // The JSON type keeps its keys sorted, so whole dumps can be compared.
    EXPECT_EQ(got[1].dump(), R"({"bin":"AAEC","closed":false,"id":"a"})");
    EXPECT_EQ(got[2].dump(), R"({"closed":true,"id":"a"})");
    EXPECT_EQ(server.first_messages(), (std::vector<std::string>{R"({"prompt":"x"})"}));
    const auto up = server.upgrades().at(0);
    EXPECT_EQ(up.target, "/ws?clientId=1");
    EXPECT_FALSE(up.header("Origin"));
    EXPECT_FALSE(up.header("User-Agent"));
    // The closed event does not promise that the registry entry is gone already, hence the
    // polling.
    until([&] { return !registry->contains("a"); });
    EXPECT_FALSE(registry->contains("a"));
}

TEST_F(Bridge, WithoutSendFromTheStart) {
    fakes::ImageGenWs server({.messages = {{false, "hello"}}});
    open("b", server.url());
    // One message and the closing event make two, with no first message sent by the client.
    const auto got = events.wait(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["text"], "hello");
    EXPECT_TRUE(got[1]["closed"].get<bool>());
}

TEST_F(Bridge, CloseEndsWithoutAClosedEvent) {
    fakes::ImageGenWs server({.messages = {{false, "one"}}, .end = fakes::WsScript::End::Silent});
    open("c", server.url());
    // The first message proves that the connection is relaying before it is closed.
    events.wait(1);
    image_ws_close(*registry, "c");
    // Closing an id that has no entry must do nothing and must not throw.
    image_ws_close(*registry, "never-opened");
    // Once the server has seen the end, the close has taken effect; without this step the loop
    // below could pass merely because nothing had happened yet.
    until([&] { return server.ended() == 1; });
    ASSERT_EQ(server.ended(), 1);
    std::this_thread::sleep_for(50ms);  // room for a stray event to show up
    for (const auto& e : events.now()) EXPECT_FALSE(e["closed"].get<bool>());
}

TEST_F(Bridge, LimitsOfConnectAndLife) {
    // The defaults are checked here because the rest of the test uses far shorter limits.
    EXPECT_EQ(ImageWsLimits{}.connect, 10s);
    EXPECT_EQ(ImageWsLimits{}.life, 1200s);
    // Replaced before the first open, while no reader uses the old registry.
    registry.emplace(ImageWsLimits{.connect = 100ms, .life = 200ms});
    // The server leaves the handshake unanswered, so the connect limit has to cover the handshake
    // too.
    fakes::ImageGenWs mute({.answer_handshake = false});
    EXPECT_EQ(error_of([&] { open("d", mute.url()); }), "Timed out connecting.");
    fakes::ImageGenWs silent({.end = fakes::WsScript::End::Silent});
    // This open succeeds; after 200 ms the life limit ends the reader, which reports it with a
    // closed event, unlike image_ws_close.
    open("e", silent.url());
    const auto got = events.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].dump(), R"({"closed":true,"id":"e"})");
}

TEST_F(Bridge, AnEndingReaderRemovesOnlyItsOwnEntry) {
    // Held by pointer so that this server can be destroyed in mid-test while the newer one lives
    // on.
    auto older = std::make_unique<fakes::ImageGenWs>(fakes::WsScript{.end = fakes::WsScript::End::Silent});
    fakes::ImageGenWs newer({.end = fakes::WsScript::End::Silent});
    open("same", older->url());
    open("same", newer.url());  // the id is reused while the first reader still runs
    older.reset();              // the first connection ends by itself now
    const auto got = events.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0]["closed"].get<bool>());
    EXPECT_TRUE(registry->contains("same"));  // the newer connection's entry stays
    image_ws_close(*registry, "same");
    until([&] { return newer.ended() == 1; });
    EXPECT_EQ(newer.ended(), 1);
    EXPECT_FALSE(registry->contains("same"));
}

TEST_F(Bridge, FailuresToConnect) {
    // Port 1 on the loopback normally has no listener. The refusal's wording depends on the
    // system, so the test only requires some error other than the timeout.
    const std::string refused = error_of([&] { open("f", "ws://127.0.0.1:1/x"); });
    EXPECT_NE(refused, "<no error>");
    EXPECT_NE(refused, "Timed out connecting.");
    EXPECT_EQ(error_of([&] { open("f", "wss://127.0.0.1/x"); }), "Only ws:// URLs are supported.");
}

}  // namespace
}  // namespace ovik::media
