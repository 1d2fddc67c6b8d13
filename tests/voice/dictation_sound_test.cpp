// Dictation on this system's recogniser, fed through a private PulseAudio whose default input
// is a pipe: recorded speech comes back as hypotheses and a finished utterance, silence ends
// the session, a stop ends it quietly, and the failures give their sentences.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// A source that delivers no samples at all (a pipe nobody writes, as a suspended or muted
// input can be): the silence is the time without speech, so the session still ends by itself,
// whether or not it heard something first. An utterance the input stopped in the middle of,
// which the voice detection never saw end, is sent first with what was heard of it.
TEST_F(SoundDictation, AnInputThatDeliversNothingStillEndsTheSession) {
    struct Case {
        const char* name;
        std::size_t speech;    // bytes of the recording fed first
        bool silence_after;    // then a second of silence, which ends the utterance
        nlohmann::json error;
    };
    for (const auto& c : {Case{"nothing at all", 0, false, kHeardNothing}, Case{"after speech", std::string::npos, true, nullptr},
                          // The first 1.2 seconds: the speech is still going on where it stops.
                          Case{"cut off mid-utterance", 38400, false, nullptr}}) {
        SCOPED_TRACE(c.name);
        events.seen.clear();
        dictation.start(events);
        if (c.speech > 0) pulse.feed_file(test::kGoForward, c.speech);
        if (c.silence_after) {
            pulse.feed_silence(1s);
            ASSERT_TRUE(events.wait("stt-text").has_value());
        }
        // Well beyond the three seconds of silence that end it.
        const auto end = events.wait("stt-end", 30s);
        ASSERT_TRUE(end.has_value()) << "no stt-end while the input delivered nothing";
        EXPECT_EQ(*end, nlohmann::json({{"error", c.error}}));
        EXPECT_TRUE(eventually_idle());
        // What was heard came as one utterance, before the end.
        std::vector<std::string> order;
        for (const auto& [event, payload] : events.seen)
            if (event != "stt-partial") order.push_back(event);
        if (c.speech == 0) {
            EXPECT_EQ(order, std::vector<std::string>{"stt-end"});
            continue;
        }
        ASSERT_EQ(order, (std::vector<std::string>{"stt-text", "stt-end"})) << nlohmann::json(events.seen).dump();
        const auto text = events.named("stt-text").front().second;
        EXPECT_NE(text.at("text").get<std::string>().find("go"), std::string::npos) << text;
    }
}

// Events that hold the session's task at its first hypothesis until the test lets it go.
struct HeldEvents : DictationEvents {
    std::mutex gate;
    std::condition_variable changed;
    bool held = false, released = false;
    void emit(const std::string& event, const ipc::EventPayload& payload) override {
        DictationEvents::emit(event, payload);
        if (event != "stt-partial") return;
        std::unique_lock lock(gate);
        if (held) return;
        held = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
    }
};

// Seconds of speech queued at once (a server catching up): a stop asked for while the first of
// it is being decoded ends the session within a slice of audio, not after the whole burst.
TEST_F(SoundDictation, AStopDuringABurstOfQueuedAudioEndsWithinASlice) {
    HeldEvents held;
    dictation.start(held);
    std::string burst;
    const std::string speech = [] {
        std::ifstream in(test::kGoForward, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    for (int i = 0; i < 4; ++i) burst += speech + std::string(32000, '\0');
    pulse.feed(burst);
    {
        std::unique_lock lock(held.gate);
        ASSERT_TRUE(held.changed.wait_for(lock, 60s, [&] { return held.held; }));
    }
    // The stop clears the running flag, then asks the recogniser to stop and waits for it.
    auto stopping = std::async(std::launch::async, [&] { dictation.stop(); });
    for (int i = 0; i < 3000 && dictation.running(); ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);
    const std::size_t before = held.seen.size();
    {
        std::lock_guard lock(held.gate);
        held.released = true;
        held.changed.notify_all();
    }
    stopping.get();
    EXPECT_EQ(held.seen.size(), before) << nlohmann::json(held.seen).dump();
    EXPECT_EQ(held.count("stt-text"), 0U);
    EXPECT_EQ(held.count("stt-end"), 0U);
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
