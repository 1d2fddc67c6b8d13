// The resolve frame of an answer already written as JSON text: the same bytes as the value's
// frame, and built in the answer's own buffer when its writer left room.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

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
    return peer->frames.empty() ? std::make_shared<const std::string>() : peer->frames.front();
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
        EXPECT_EQ(*value_frame, R"({"t":"resolve","id":)" + c.id + R"(,"value":)" + c.text + "}");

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
        EXPECT_EQ(*text_frame, *value_frame);
        // Room for the frame's head and its closing brace: no new buffer.
        if (spare >= text_frame->size() - c.text.size()) {
            EXPECT_EQ(text_frame->data(), buffer);
        }
    }
}
