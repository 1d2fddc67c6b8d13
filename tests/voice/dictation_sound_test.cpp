// Dictation on this system's recogniser, fed through a private PulseAudio whose default input
// is a pipe: recorded speech comes back as hypotheses and a finished utterance, silence ends
// the session, a stop ends it quietly, and the failures give their sentences.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <thread>

#include "platform/sphinx_recognizer.hpp"
#include "support/error_of.hpp"
#include "support/pipe_source.hpp"
#include "voice/dictation_events.hpp"
#include "voice/dictation.hpp"

namespace ovik::voice {
namespace {

using namespace std::chrono_literals;

struct SoundDictation : ::testing::Test {
    test::PipeSourcePulse pulse;
    core::Runtime rt;
    DictationEvents events;
    int made = 0;
    Dictation dictation{[this] {
        ++made;
        platform::SphinxOptions options;
        options.model_dir = platform::sphinx_model_dir();
        options.silence_end = 3s;
        return platform::sphinx_recognizer(rt, options);
    }};
    void SetUp() override { ::setenv("PULSE_SERVER", pulse.server().c_str(), 1); }
    void TearDown() override {
        dictation.stop();
        ::unsetenv("PULSE_SERVER");
    }
    bool eventually_idle() {
        for (int i = 0; i < 3000 && dictation.running(); ++i) std::this_thread::sleep_for(20ms);
        return !dictation.running();
    }
};

TEST_F(SoundDictation, FedSpeechComesBackAsHypothesesThenTheUtteranceThenSilenceEndsIt) {
    dictation.start(events);
    ASSERT_TRUE(dictation.running());
    pulse.feed_file(test::kGoForward);
    pulse.feed_silence(1s);
    const auto text = events.wait("stt-text");
    ASSERT_TRUE(text.has_value()) << nlohmann::json(events.seen).dump();
    EXPECT_NE(text->at("text").get<std::string>().find("go forward"), std::string::npos) << *text;
    const auto partials = events.named("stt-partial");
    ASSERT_FALSE(partials.empty());
    EXPECT_NE(partials.back().second.at("text").get<std::string>().find("go forward"), std::string::npos);
    EXPECT_TRUE(events.named("stt-end").empty());
    // Then a stretch of silence: the session ends by itself, having heard something.
    pulse.feed_silence(4s);
    const auto end = events.wait("stt-end");
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, nlohmann::json({{"error", nullptr}}));
    EXPECT_TRUE(eventually_idle());
}

TEST_F(SoundDictation, SilenceAloneEndsWithHeardNothingAndTheNextSessionReusesTheRecogniser) {
    dictation.start(events);
    pulse.feed_silence(4s);
    const auto end = events.wait("stt-end");
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, nlohmann::json({{"error", kHeardNothing}}));
    EXPECT_TRUE(events.named("stt-partial").empty());
    EXPECT_TRUE(events.named("stt-text").empty());
    EXPECT_TRUE(eventually_idle());

    events.seen.clear();
    dictation.start(events);
    pulse.feed_file(test::kGoForward);
    pulse.feed_silence(1s);
    EXPECT_TRUE(events.wait("stt-text").has_value());
    EXPECT_EQ(made, 1);
}

TEST_F(SoundDictation, AStopMidUtteranceEndsWithoutAnEnd) {
    dictation.start(events);
    // The first 1.2 seconds of the recording: the speech is still going on where it stops.
    pulse.feed_file(test::kGoForward, 38400);
    ASSERT_TRUE(events.wait("stt-partial").has_value());
    dictation.stop();
    EXPECT_FALSE(dictation.running());
    // The rest of the recording and some silence after the stop (no more than the pipe holds:
    // with no recording stream the server stops reading it): nothing more is heard or sent.
    pulse.feed_silence(1500ms);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(events.named("stt-end").empty());
    EXPECT_TRUE(events.named("stt-text").empty());
    dictation.stop();
}

TEST_F(SoundDictation, TheServerGoingAwayEndsTheSessionWithNoMicrophone) {
    dictation.start(events);
    pulse.feed_file(test::kGoForward);
    ASSERT_TRUE(events.wait("stt-partial").has_value());
    pulse.kill();
    const auto end = events.wait("stt-end");
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, nlohmann::json({{"error", platform::kNoMicrophone}}));
    EXPECT_TRUE(eventually_idle());
}

TEST_F(SoundDictation, StartFailuresGiveTheirSentencesAndLeaveTheFlagClear) {
    // No sound server where the environment points.
    ::setenv("PULSE_SERVER", ("unix:" + (pulse.server().substr(5) + ".gone")).c_str(), 1);
    EXPECT_EQ(test::failure_of([&] { dictation.start(events); }), platform::kNoSoundServer);
    EXPECT_FALSE(dictation.running());
    // A server with no input at all.
    pulse.pactl({"unload-module", "module-pipe-source"});
    pulse.pactl({"unload-module", "module-null-sink"});
    ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
    EXPECT_EQ(test::failure_of([&] { dictation.start(events); }), platform::kNoMicrophone);
    EXPECT_FALSE(dictation.running());
    EXPECT_TRUE(events.seen.empty());

    // No model where the recogniser looks.
    test::ScratchDir empty;
    Dictation unmodelled([&] {
        platform::SphinxOptions options;
        options.model_dir = empty.path();
        return platform::sphinx_recognizer(rt, options);
    });
    EXPECT_EQ(test::failure_of([&] { unmodelled.start(events); }), platform::kNoModel);
    EXPECT_FALSE(unmodelled.running());
}

}  // namespace
}  // namespace ovik::voice
