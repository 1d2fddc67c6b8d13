// The dictation rules on a scripted recogniser.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "support/error_of.hpp"
#include "voice/dictation_events.hpp"
#include "voice/dictation.hpp"

namespace ovik::voice {
namespace {

using Events = DictationEvents;

// A recogniser the test drives: its handlers are called from the test's threads.
struct Scripted : platform::Recognizer {
    // Filled in by configure(), so a test may call these only after a successful start; they stay
    // in place for later sessions.
    platform::RecognizerHandlers handlers;
    int configured = 0;
    int started = 0;
    int stopped = 0;
    std::optional<platform::RecognizerError> fail_configure;
    void configure(platform::RecognizerHandlers h) override {
        // Thrown before anything is stored or counted, so a failed configure leaves no handlers
        // behind. The option stays set, and a retry fails the same way.
        if (fail_configure) throw *fail_configure;
        handlers = std::move(h);
        ++configured;
    }
    void start_session() override { ++started; }
    void stop_session() override { ++stopped; }
};

struct DictationRules : ::testing::Test {
    Events events;
    // Borrowed: the factory below hands ownership to the dictation and notes the address here, so
    // it is usable only once the factory has run.
    Scripted* rec = nullptr;
    Dictation dictation{[this] {
        auto r = std::make_unique<Scripted>();
        rec = r.get();
        return r;
    }};
};

TEST_F(DictationRules, TwoStartsMakeOneSessionAndAStopWithoutOneDoesNothing) {
    dictation.stop();
    EXPECT_TRUE(events.seen.empty());
    dictation.start(events);
    // A start while a session is running is ignored, which is why both counters stay at 1.
    dictation.start(events);
    EXPECT_EQ(rec->configured, 1);
    EXPECT_EQ(rec->started, 1);
    dictation.stop();
    EXPECT_EQ(rec->stopped, 1);
    EXPECT_FALSE(dictation.running());
    // A stopped session's completion sends nothing; the next start reuses the recogniser.
    rec->handlers.completed(0);
    EXPECT_TRUE(events.seen.empty());
    dictation.start(events);
    // Configuring happens once per recogniser and starting once per session, hence 1 and 2.
    EXPECT_EQ(rec->configured, 1);
    EXPECT_EQ(rec->started, 2);
}

TEST_F(DictationRules, CompletionStatusesGiveTheirSentences) {
    struct Case {
        bool heard;
        std::optional<int> status;
        nlohmann::json error;
    };
    // Statuses 5 and 7 mean "heard nothing" only when no speech came before; after a hypothesis, 7
    // is a plain end. Status 0 or no status ends without an error even if nothing was heard. A
    // status with no sentence of its own, such as 3, is reported by number.
    const Case cases[] = {
        {false, 7, kHeardNothing},
        {false, 5, kHeardNothing},
        {true, 7, nullptr},
        {false, 0, nullptr},
        {false, std::nullopt, nullptr},
        {true, 4, "the microphone audio was too poor to recognize"},
        {true, 10, platform::kNoMicrophone},
        {true, 3, "speech recognition stopped (status 3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.dump());
        events.seen.clear();
        dictation.start(events);
        // Even an empty hypothesis marks the session as having heard something; that alone
        // separates the first and third cases, which share status 7.
        if (c.heard) rec->handlers.hypothesis("");
        rec->handlers.completed(c.status);
        // Only the last event is compared, so whatever the hypothesis sent does not matter.
        ASSERT_EQ(events.seen.back().first, "stt-end");
        EXPECT_EQ(events.seen.back().second, nlohmann::json({{"error", c.error}}));
        EXPECT_FALSE(dictation.running());
    }
}

TEST_F(DictationRules, AWhiteSpaceResultCountsAsHeardButIsNotSent) {
    dictation.start(events);
    rec->handlers.hypothesis("hel");
    rec->handlers.result(" \t ");
    // The surrounding spaces must survive: blank text is dropped, but other text is sent
    // untrimmed.
    rec->handlers.result(" hello ");
    rec->handlers.completed(7);
    const std::vector<std::pair<std::string, nlohmann::json>> want{{"stt-partial", {{"text", "hel"}}},
                                                                     {"stt-text", {{"text", " hello "}}},
                                                                     {"stt-end", {{"error", nullptr}}}};
    EXPECT_EQ(events.seen, want);
}

TEST_F(DictationRules, AStopRacingTheCompletionEndsWithAtMostOneEnd) {
    for (int i = 0; i < 1000; ++i) {
        events.seen.clear();
        dictation.start(events);
        // The completion runs on another thread while this one stops the session. If it wins, one
        // end is sent; if the stop wins, none is. Both orders are right, so the test only rules
        // out a second end.
        auto done = std::async(std::launch::async, [&] { rec->handlers.completed(7); });
        dictation.stop();
        // Waiting for the completion before counting keeps a late event from slipping into the
        // next run.
        done.get();
        ASSERT_LE(events.count("stt-end"), 1u) << "run " << i;
        ASSERT_FALSE(dictation.running());
    }
}

TEST(DictationFailures, AFailedStartLeavesTheFlagClearWithItsSentence) {
    struct Case {
        std::uint32_t code;
        const char* message;
        const char* failure;
    };
    // The code picks the form of the sentence. 0x80045509 replaces the message with advice, and
    // 0x80004005 passes the message on unchanged. Others get a prefix and the code in hex, so
    // 0x80070005 with "Access is denied." ends in "(0x80070005)"; with an empty message only the
    // hex remains. Code 0 adds no number.
    const Case cases[] = {
        {0x80045509, "policy", "Windows dictation needs 'Online speech recognition' enabled: Settings → Privacy & security → Speech"},
        {0x80004005, "the grammar did not compile", "the grammar did not compile"},
        {0x80070005, "Access is denied.", "speech recognition failed: Access is denied. (0x80070005)"},
        {0x80070005, "", "speech recognition failed: 0x80070005"},
        {0, "the sound server refused to record: Access denied", "speech recognition failed: the sound server refused to record: Access denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        // Declared before the dictation so that it outlives it; a new pair per case keeps one
        // failure from affecting the next.
        Events events;
        Dictation d([&] {
            auto r = std::make_unique<Scripted>();
            r->fail_configure = platform::RecognizerError(c.code, c.message);
            return r;
        });
        EXPECT_EQ(test::failure_of([&] { d.start(events); }), c.failure);
        EXPECT_FALSE(d.running());
    }
}

}  // namespace
}  // namespace ovik::voice
