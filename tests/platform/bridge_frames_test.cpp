// The resolve frame of an answer already written as JSON text: the same bytes as the value's
// frame, and built in the answer's own buffer when its writer left room.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "ipc/invocation.hpp"
#include "platform/bridge_protocol.hpp"

using namespace ovik;
using namespace ovik::platform::bridge;

namespace {

struct CapturingPeer : IpcPeer {
    std::string name = "main";
    std::vector<Frame> frames;
    const std::string& label() const override { return name; }
    void send(Frame frame) override { frames.push_back(std::move(frame)); }
    void close() override {}
};

// The one frame the page gets for an invoke with `id` that `answer` settles.
Frame frame_for(const std::string& id, const std::function<void(ipc::Responder&)>& answer) {
    const auto owner = std::make_shared<int>(0);
    auto peer = std::make_shared<CapturingPeer>();
    const PageContext context{owner, [&](ipc::Invocation inv) {
                                  answer(*inv.responder);
                                  return true;
                              }};
    handle_page_message(context, peer, R"({"t":"invoke","id":)" + id + R"(,"cmd":"list_things"})");
    EXPECT_EQ(peer->frames.size(), 1u);
    return peer->frames.empty() ? Frame() : peer->frames.front();
}

// The channel sink the bridge hands a page's pull call that named `channel` for its events.
std::shared_ptr<ipc::ChannelSink> pull_channel_sink(const std::shared_ptr<int>& owner,
                                                    const std::shared_ptr<CapturingPeer>& peer, std::uint64_t channel) {
    std::shared_ptr<ipc::ChannelSink> sink;
    const PageContext context{owner, [&](ipc::Invocation inv) {
                                  sink = inv.channels;
                                  return true;
                              }};
    handle_page_message(context, peer,
                        R"({"t":"invoke","id":1,"cmd":"ollama_pull","args":{"onEvent":{"__channel":)" +
                            std::to_string(channel) + "}}}");
    return sink;
}

}  // namespace

TEST(BridgeFrames, JsonTextAnswersAreTheValuesFrameInTheirOwnBuffer) {
    struct Case {
        std::string id;    // as the page writes it
        std::string text;  // the answer's JSON text
        std::size_t room;  // spare capacity its writer left
    };
    std::string big = "[";
    for (int i = 0; i < 20000; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    big += "]";
    const Case cases[] = {
        {"7", R"([{"zeta":1,"alpha":"é\n"}])", 256},
        {"7", R"([{"zeta":1,"alpha":"é\n"}])", 0},
        {R"("a \"quoted\" id")", "[]", 64},
        {"123456789012345678", "null", 0},
        {"1", big, 4096},
        {"1", big, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " / room " + std::to_string(c.room));
        const Frame value_frame =
            frame_for(c.id, [&](ipc::Responder& r) { r.resolve(ipc::OrderedJson::parse(c.text)); });
        EXPECT_EQ(value_frame.view(), R"({"t":"resolve","id":)" + c.id + R"(,"value":)" + c.text + "}");

        const char* buffer = nullptr;
        std::size_t spare = 0;
        const Frame text_frame = frame_for(c.id, [&](ipc::Responder& r) {
            std::string text;
            text.reserve(c.text.size() + c.room);
            text = c.text;
            buffer = text.data();
            spare = text.capacity() - text.size();
            r.resolve_text(std::move(text));
        });
        EXPECT_EQ(text_frame.view(), value_frame.view());
        // Room for the frame's head and its closing brace: no new buffer.
        if (spare >= text_frame.size() - c.text.size()) {
            EXPECT_EQ(text_frame.data(), buffer);
        }
    }
}

// Messages already written as JSON text (relayed progress lines) reach the page byte for byte,
// in the order sent, each framed in its own buffer when its writer left room.
TEST(BridgeFrames, JsonTextChannelMessagesCarryTheirExactBytesInOrder) {
    const auto owner = std::make_shared<int>(0);
    auto peer = std::make_shared<CapturingPeer>();
    const auto sink = pull_channel_sink(owner, peer, 12);
    ASSERT_TRUE(sink);
    const std::vector<std::string> texts = {
        R"({"status":"pulling 6a0","total":100,"completed":5})",
        R"( { "zeta" : 1e2, "alpha":"caf\u00e9 \/ é" } )",
        R"({"status":"success"})",
    };
    std::vector<const char*> buffers;
    for (const auto& t : texts) {
        std::string text;
        text.reserve(t.size() + ipc::kJsonTextRoom);
        text = t;
        buffers.push_back(text.data());
        ASSERT_TRUE(ipc::Channel(12, sink).send(ipc::JsonText{std::move(text)}));
    }
    ASSERT_EQ(peer->frames.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(peer->frames[i].view(), R"({"t":"channel","channel":12,"message":)" + texts[i] + "}");
        EXPECT_EQ(peer->frames[i].data(), buffers[i]);
    }
}

// Text borrowed from a read buffer (lines split in place) is copied into its frame, so the page
// gets the same bytes, in order with owned texts, after the buffer is reused: one by one or the
// lines of a read together, each its own frame. A page that has gone takes nothing.
TEST(BridgeFrames, BorrowedChannelTextIsCopiedIntoItsFrameInOrder) {
    const auto owner = std::make_shared<int>(0);
    auto peer = std::make_shared<CapturingPeer>();
    const auto sink = pull_channel_sink(owner, peer, 3);
    ASSERT_TRUE(sink);
    std::string buffer = R"({"status":"pulling","completed":5})"
                         "\n"
                         R"( { "alpha":"caf\u00e9 é" } )";
    const std::string_view first(buffer.data(), buffer.find('\n'));
    const std::string_view second = std::string_view(buffer).substr(first.size() + 1);
    const std::uint64_t channels[] = {3, 18446744073709551615u, 3, 18446744073709551615u, 18446744073709551615u, 0};
    ASSERT_TRUE(ipc::Channel(channels[0], sink).send(ipc::JsonTextView{first}));
    ASSERT_TRUE(ipc::Channel(channels[1], sink).send(ipc::JsonText{R"({"owned":true})"}));
    ASSERT_TRUE(ipc::Channel(channels[2], sink).send(ipc::JsonTextView{second}));
    const std::string_view read[] = {second, first};
    ASSERT_TRUE(ipc::Channel(channels[3], sink).send_each(read));
    ASSERT_TRUE(ipc::Channel(channels[5], sink).send_each(std::span(read, 1)));
    ASSERT_TRUE(ipc::Channel(channels[5], sink).send_each({}));
    const std::vector<std::string> texts = {std::string(first), R"({"owned":true})", std::string(second),
                                            std::string(second), std::string(first), std::string(second)};
    buffer.assign(buffer.size(), 'x');
    ASSERT_EQ(peer->frames.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(peer->frames[i].view(),
                  R"({"t":"channel","channel":)" + std::to_string(channels[i]) + R"(,"message":)" + texts[i] + "}");

    peer.reset();
    EXPECT_FALSE(ipc::Channel(3, sink).send(ipc::JsonTextView{R"({"status":"success"})"}));
    EXPECT_FALSE(ipc::Channel(3, sink).send_each(read));
}

// A bytes answer: the bytes' base64 text inside the resolve frame.
TEST(BridgeFrames, BytesAnswersCarryTheirBase64) {
    std::vector<std::uint8_t> big(100000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    const std::vector<std::vector<std::uint8_t>> cases = {{}, {0xff}, {1, 2}, {1, 2, 3}, {0, 0xfe, 0x80, 0x7f}, big};
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        const Frame frame = frame_for("9", [&](ipc::Responder& r) { r.resolve_bytes(bytes); });
        EXPECT_EQ(frame.view(), R"({"t":"resolve","id":9,"bytes":")" + core::base64_encode(bytes) + "\"}");
    }
}

// A frame is the same bytes wherever it is held: copies share them, on any thread, until the
// last lets go; a string moved in keeps its own buffer.
TEST(BridgeFrames, FramesShareTheirBytes) {
    EXPECT_FALSE(Frame());
    EXPECT_FALSE(Frame(nullptr));
    EXPECT_EQ(Frame().view(), "");
    const Frame empty = Frame::written(0, [](char*) {});
    EXPECT_TRUE(empty);
    EXPECT_EQ(empty.view(), "");

    std::string text = std::string(100, 'q') + "}";
    const char* bytes = text.data();
    const Frame moved(std::move(text));
    EXPECT_EQ(moved.data(), bytes);
    EXPECT_EQ(moved.view(), std::string(100, 'q') + "}");

    Frame written = Frame::written(5, [](char* out) { std::memcpy(out, "{\"a\"}", 5); });
    std::vector<std::thread> holders;
    for (int i = 0; i < 4; ++i)
        holders.emplace_back([copy = written] {
            for (int j = 0; j < 1000; ++j) {
                const Frame again = copy;
                EXPECT_EQ(again.view(), R"({"a"})");
            }
        });
    Frame other = written;
    written = moved;
    for (auto& t : holders) t.join();
    EXPECT_EQ(other.view(), R"({"a"})");
    EXPECT_EQ(written.data(), bytes);
    other = std::move(written);
    EXPECT_FALSE(written);  // NOLINT(bugprone-use-after-move): a moved-from frame is null
    EXPECT_EQ(other.data(), bytes);
}
