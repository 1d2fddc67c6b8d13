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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fakes/ssip_daemon.hpp"
#include "platform/speechd_client.hpp"
#include "support/scoped_env.hpp"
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

// One call through run_speechd, as the commands make it: "" or its failure text, and how long
// it took.
std::pair<std::string, std::chrono::milliseconds> timed_call(core::Runtime& rt, SpeechdClient& client,
                                                             std::function<void()> job) {
    const auto start = std::chrono::steady_clock::now();
    auto done = boost::asio::co_spawn(rt.io_executor(), run_speechd(rt, client, std::move(job)), boost::asio::use_future);
    std::string failure;
    try {
        done.get();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    return {failure, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

// The daemon the client starts is not part of the program: it starts without the program's
// sound name, which would otherwise name every program's speech it plays.
TEST_F(Speechd, TheDaemonItStartsCarriesNotTheProgramsSoundName) {
    // The address named outright: the library keeps the first runtime folder this process saw,
    // and each test here has a folder of its own.
    test::ScopedEnvVar address("SPEECHD_ADDRESS", "unix_socket:" + (dir / "speech-dispatcher" / "speechd.sock").string());
    ::setenv("PULSE_PROP_OVERRIDE", "application.name='Qel Vevu'", 1);
    SpeechdClient client;
    const SpeechdStatus st = client.status();
    ::unsetenv("PULSE_PROP_OVERRIDE");
    EXPECT_TRUE(st.running) << st.error;
    const auto daemons = daemons_of_this_test();
    ASSERT_FALSE(daemons.empty());
    for (const pid_t daemon : daemons) {
        const std::string env = test::file_text("/proc/" + std::to_string(daemon) + "/environ");
        EXPECT_NE(env.find("XDG_RUNTIME_DIR="), std::string::npos);
        EXPECT_EQ(env.find("PULSE_PROP_OVERRIDE="), std::string::npos);
    }
}

struct Ends {
    std::mutex m;
    std::vector<std::string> seen;
    std::function<void(const char*)> handler() {
        return [this](const char* what) {
            std::lock_guard lock(m);
            seen.emplace_back(what);
        };
    }
    std::vector<std::string> wait_for(std::size_t n) {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard lock(m);
                if (seen.size() >= n) return seen;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::lock_guard lock(m);
        return seen;
    }
};

// A daemon that stops answering (from its first command, its first text, its second text):
// the call it leaves waiting fails within the bound, the next ones at once, and once the
// daemon answers again and the quiet time has passed a new connection speaks.
TEST(SpeechdUnanswered, TheCallFailsInTimeTheNextAtOnceAndANewConnectionSpeaksLater) {
    const char* const no_answer = "speech-dispatcher: no answer within 1 second";
    for (const int silent_from : {0, 1, 2}) {
        SCOPED_TRACE("silent from " + std::to_string(silent_from));
        test::ScratchDir dir;
        fakes::FakeSsipDaemon daemon(dir / "speechd.sock", silent_from);
        test::ScopedEnvVar address("SPEECHD_ADDRESS", daemon.address());
        core::Runtime rt;
        SpeechdClient client(1s, 2s);
        Ends ends;
        auto say = [&] { return timed_call(rt, client, [&] { client.say("A line.", "", 1.0, ends.handler()); }); };
        if (silent_from == 2) {
            EXPECT_EQ(say().first, "");
            EXPECT_EQ(ends.wait_for(1), std::vector<std::string>{"end"});
        }
        const auto [failure, took] = say();
        EXPECT_EQ(failure, no_answer);
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 4s);
        const auto [again, again_took] = say();
        EXPECT_EQ(again, no_answer);
        EXPECT_LT(again_took, 200ms);
        SpeechdStatus st;
        EXPECT_EQ(timed_call(rt, client, [&] { st = client.status(); }).first, "");
        EXPECT_FALSE(st.running);
        EXPECT_EQ(st.error, no_answer);

        daemon.answer_again();
        std::this_thread::sleep_for(2100ms);
        const int before = daemon.connections();
        EXPECT_EQ(say().first, "");
        EXPECT_GT(daemon.connections(), before);
        EXPECT_EQ(ends.wait_for(silent_from == 2 ? 2 : 1).back(), "end");
        rt.shutdown();
    }
}

// The runtime's stop cuts a call the daemon leaves waiting at once, so the shutdown's drain is
// not held up by it.
TEST(SpeechdUnanswered, TheRuntimesStopCutsAWaitingCall) {
    test::ScratchDir dir;
    fakes::FakeSsipDaemon daemon(dir / "speechd.sock", 1);
    test::ScopedEnvVar address("SPEECHD_ADDRESS", daemon.address());
    core::Runtime rt;
    SpeechdClient client(60s);
    auto done = boost::asio::co_spawn(rt.io_executor(), run_speechd(rt, client, [&] { client.say("A line.", "", 1.0, [](const char*) {}); }),
                                      boost::asio::use_future);
    while (daemon.texts() == 0) std::this_thread::sleep_for(10ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rt.shutdown(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(test::failure_of([&] { done.get(); }), "speech-dispatcher: no answer within 60 seconds");
}

TEST(SpeechdRate, OneIsTheDaemonsDefaultAndEachSideIsLinear) {
    const std::pair<double, int> cases[] = {{1.0, 0}, {0.5, -100}, {0.75, -50}, {6.0, 100}, {3.5, 50}, {0.1, -100}, {10, 100}};
    for (const auto& [rate, want] : cases) EXPECT_EQ(speechd_rate(rate), want) << rate;
}

}  // namespace
}  // namespace ovik::platform
