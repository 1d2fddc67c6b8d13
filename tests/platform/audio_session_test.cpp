// The mixer's name for what this program's children play: GStreamer's pulsesink (what the web
// view plays through) in a child started with the program's environment, as the web view's
// processes are, shows under the product's name and icon on a private PulseAudio, whatever
// name the player gives itself.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <thread>

#include "platform/audio_session.hpp"
#include "platform/open_outside.hpp"
#include "support/pipe_source.hpp"
#include "support/played_streams.hpp"

namespace ovik::platform {
namespace {

namespace fs = std::filesystem;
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

// A browser opened for a link is not part of the program: it starts without the program's
// sound name and plays under its own. The link's handler here is a desktop entry of the
// test's own whose program plays a tone.
TEST_F(AudioSession, AProgramOpenedForALinkKeepsItsOwnName) {
    test::ScratchDir home;
    fs::create_directories(home / "data" / "applications");
    fs::create_directories(home / "config");
    const fs::path player = home / "player.sh";
    std::string command;
    for (const auto& a : test::kTonePlayer) command += " '" + a + "'";
    test::put_file(player, "#!/bin/sh\nexec" + command + "\n");
    fs::permissions(player, fs::perms::owner_all);
    test::put_file(home / "data" / "applications" / "ovik-test-player.desktop",
                     "[Desktop Entry]\nType=Application\nName=Player\nExec=" + player.string() +
                         " %u\nMimeType=x-scheme-handler/ovik-test;\n");
    test::put_file(home / "config" / "mimeapps.list",
                     "[Default Applications]\nx-scheme-handler/ovik-test=ovik-test-player.desktop\n");
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    name_audio_sessions("Qel Vevu", "vode.qel.desktop");

    open_uri_outside("ovik-test://a-link");
    const std::string inputs = test::played_streams(pulse);
    test::end_players(inputs);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_NE(inputs.find("application.name = \"gst-launch-1.0\""), std::string::npos) << inputs;
    EXPECT_EQ(inputs.find("Qel Vevu"), std::string::npos) << inputs;
}

}  // namespace
}  // namespace ovik::platform
