// Read-aloud through a real speech-dispatcher daemon speaking into a private PulseAudio null
// sink, recorded from its monitor and measured with sox.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "platform/speechd_client.hpp"
#include "support/error_of.hpp"
#include "support/null_sink.hpp"
#include "support/scratch_dir.hpp"

extern char** environ;

namespace ovik::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Speechd = test::NullSink;

TEST_F(Speechd, StatusSayTheEndOfTheUtteranceAndCancel) {
    SpeechdClient client;
    const SpeechdStatus st = client.status();
    EXPECT_TRUE(st.installed);
    EXPECT_TRUE(st.running);
    EXPECT_EQ(st.error, "");
    EXPECT_NE(std::find(st.modules.begin(), st.modules.end(), "espeak-ng"), st.modules.end());
    EXPECT_NE(st.os_release.find("ID="), std::string::npos);

    std::promise<std::string> ended;
    std::atomic<int> calls{0};
    client.say("Hello there, this is the speech daemon reading aloud.", "", 1.5, [&](const char* what) {
        if (calls.fetch_add(1) == 0) ended.set_value(what);
    });
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(f.get(), "end");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_GT(recorded_rms(), 0.01);

    // One daemon per test: the cancel goes over the same connection.
    std::promise<std::string> cancelled;
    client.say(std::string(40, 'x') + " and a long sentence that keeps the daemon speaking for a good while.", "",
               0.5, [&](const char* what) { cancelled.set_value(what); });
    std::this_thread::sleep_for(500ms);
    client.control("cancel");
    auto c = cancelled.get_future();
    ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(c.get(), "cancel");
    client.control("pause");
    client.control("resume");
    EXPECT_EQ(test::failure_of([&] { client.control("louder"); }), "speech-dispatcher: unknown action louder");
}

TEST(SpeechdRate, OneIsTheDaemonsDefaultAndEachSideIsLinear) {
    const std::pair<double, int> cases[] = {{1.0, 0}, {0.5, -100}, {0.75, -50}, {6.0, 100}, {3.5, 50}, {0.1, -100}, {10, 100}};
    for (const auto& [rate, want] : cases) EXPECT_EQ(speechd_rate(rate), want) << rate;
}

}  // namespace
}  // namespace ovik::platform
