// A model server or tool the program starts is not part of the program: it starts without the
// program's sound name and plays under its own on a private PulseAudio, however it is started
// (in a process group of its own, or detached as the user's own servers are).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "models/local_apps/local_server_control.hpp"
#include "models/process_group.hpp"
#include "platform/audio_session.hpp"
#include "support/played_streams.hpp"

namespace ovik::models {
namespace {

TEST(ChildSoundName, AStartedProgramPlaysUnderItsOwnName) {
    boost::asio::io_context io;
    std::shared_ptr<ProcessGroup> group;
    const std::vector<std::string> args(test::kTonePlayer.begin() + 1, test::kTonePlayer.end());
    struct Way {
        const char* name;
        std::function<void()> start;
    };
    const std::vector<Way> ways{
        {"in a process group",
         [&] {
             SpawnSpec spec;
             spec.program = test::kTonePlayer.front();
             spec.args = args;
             spec.quiet = true;
             group = ProcessGroup::spawn(spec, io.get_executor());
         }},
        {"detached", [&] { ASSERT_TRUE(spawn_detached(test::kTonePlayer.front(), args)); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        test::PipeSourcePulse pulse;
        ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
        ::unsetenv("PULSE_PROP_OVERRIDE");
        platform::name_audio_sessions("Qel Vevu", "vode.qel.desktop");
        way.start();
        const std::string inputs = test::played_streams(pulse);
        test::end_players(inputs);
        if (group) group->kill_now();
        group.reset();
        ::unsetenv("PULSE_PROP_OVERRIDE");
        ::unsetenv("PULSE_SERVER");
        EXPECT_NE(inputs.find("application.name = \"gst-launch-1.0\""), std::string::npos) << inputs;
        EXPECT_EQ(inputs.find("Qel Vevu"), std::string::npos) << inputs;
    }
}

}  // namespace
}  // namespace ovik::models
