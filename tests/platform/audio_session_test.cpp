// The mixer's name for what this program's children play: GStreamer's pulsesink (what the web
// view plays through) in a child started with the program's environment, as the web view's
// processes are, shows under the product's name and icon on a private PulseAudio, whatever
// name the player gives itself.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <thread>

#include "platform/audio_session.hpp"
#include "support/pipe_source.hpp"

namespace ovik::platform {
namespace {

using namespace std::chrono_literals;

TEST(AudioSessionProps, NameAndIconComeFirstAndTheUsersOwnValueFollows) {
    EXPECT_EQ(audio_session_props("Qel Vevu", "vode.qel.desktop", nullptr),
              "application.name='Qel Vevu' application.icon_name='vode.qel.desktop'");
    EXPECT_EQ(audio_session_props("It's \\ here", "x", ""), "application.name='It\\'s \\\\ here' application.icon_name='x'");
    EXPECT_EQ(audio_session_props("Qel Vevu", "i", "media.role=music"),
              "application.name='Qel Vevu' application.icon_name='i' media.role=music");
}

struct AudioSession : ::testing::Test {
    test::PipeSourcePulse pulse;
    void SetUp() override { ::setenv("PULSE_SERVER", pulse.server().c_str(), 1); }
    void TearDown() override {
        ::unsetenv("PULSE_SERVER");
        ::unsetenv("PULSE_PROP_OVERRIDE");
    }
    // A GStreamer player of a test tone into pulsesink, started with this process's environment.
    pid_t play() { return test::run({"gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=2000", "!", "pulsesink"}); }
    // `pactl list <what>` once a stream plays (empty when none came), read after the stream is
    // seen: a listing taken before could miss a stream that came between the two.
    std::string listed(const std::string& what) {
        for (int i = 0; i < 1500; ++i) {
            if (!pulse.pactl({"list", "short", "sink-inputs"}).empty()) {
                std::string out = pulse.pactl({"list", what});
                if (out.find("application.name") != std::string::npos) return out;
            }
            std::this_thread::sleep_for(20ms);
        }
        return {};
    }
};

TEST_F(AudioSession, AChildsStreamShowsTheProductsNameAndIcon) {
    ::setenv("PULSE_PROP_OVERRIDE", "media.role=video", 1);
    name_audio_sessions("Qel Vevu", "vode.qel.desktop");
    const pid_t player = play();
    ASSERT_GT(player, 0);
    const std::string inputs = listed("sink-inputs");
    const std::string clients = pulse.pactl({"list", "clients"});
    test::end(player);
    EXPECT_NE(inputs.find("application.name = \"Qel Vevu\""), std::string::npos) << inputs;
    EXPECT_NE(inputs.find("application.icon_name = \"vode.qel.desktop\""), std::string::npos) << inputs;
    EXPECT_EQ(inputs.find("application.name = \"gst-launch-1.0\""), std::string::npos) << inputs;
    EXPECT_NE(inputs.find("media.role = \"video\""), std::string::npos) << inputs;
    EXPECT_NE(clients.find("application.name = \"Qel Vevu\""), std::string::npos) << clients;
}

TEST_F(AudioSession, WithoutItThePlayerKeepsItsOwnName) {
    const pid_t player = play();
    ASSERT_GT(player, 0);
    const std::string inputs = listed("sink-inputs");
    test::end(player);
    EXPECT_NE(inputs.find("application.name = \"gst-launch-1.0\""), std::string::npos) << inputs;
}

}  // namespace
}  // namespace ovik::platform
