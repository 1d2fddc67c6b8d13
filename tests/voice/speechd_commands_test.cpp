// tts_speechd_say through the dispatcher: it resolves once the daemon has queued the text, then
// one message arrives on its channel, posted from the library's thread to the runtime.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/speechd_client.hpp"
#include "support/null_sink.hpp"
#include "support/recording_responder.hpp"
#include "voice/commands.hpp"

namespace ovik::voice {
namespace {

// Stands in for the sink that delivers channel messages. The test thread reads seen while send may
// run on another thread, so both sides take m before touching it.
struct Channels : ipc::ChannelSink {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::uint64_t, ipc::Json>> seen;
    bool send(std::uint64_t channel, const ipc::Json& message) override {
        std::lock_guard lock(m);
        seen.emplace_back(channel, message);
        cv.notify_all();
        return true;
    }
};

using SpeechdCommands = test::NullSink;

TEST_F(SpeechdCommands, SayResolvesThenSendsOneEnd) {
    core::Runtime rt;
    platform::SpeechdClient client;
    ipc::CommandTable table;
    register_commands(table);
    ipc::StateRegistry states;
    states.manage(rt);
    states.manage(client);
    ipc::Dispatcher dispatcher(table, states, rt);
    // Shared, because the invocation keeps its own reference while the test goes on reading.
    auto channels = std::make_shared<Channels>();

    auto responder = std::make_shared<test::RecordingResponder>();
    ipc::Invocation inv;
    inv.cmd = "tts_speechd_say";
    inv.payload = ipc::Json{{"text", "A short line."}, {"voiceId", ""}, {"rate", 2.0}, {"onEnd", {{"__channel", 7}}}};
    inv.channels = channels;
    inv.responder = responder;
    ASSERT_TRUE(dispatcher.dispatch(inv));
    // The command resolves with null, so the end of speech is known only from the channel message.
    EXPECT_EQ(responder->wait_value(), nullptr);
    {
        // The inner scope drops the lock before the sleep below; held any longer, it would block
        // send and hide a second message. The predicate also covers a message that arrived before
        // the wait began.
        std::unique_lock lock(channels->m);
        ASSERT_TRUE(channels->cv.wait_for(lock, std::chrono::seconds(30), [&] { return !channels->seen.empty(); }));
    }
    // Leaves time for a wrongly repeated message to arrive, which the exact count then catches.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard lock(channels->m);
    ASSERT_EQ(channels->seen.size(), 1u);
    EXPECT_EQ(channels->seen[0], (std::pair<std::uint64_t, ipc::Json>{7, {{"event", "end"}}}));
}

}  // namespace
}  // namespace ovik::voice
