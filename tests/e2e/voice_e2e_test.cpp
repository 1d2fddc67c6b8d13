// The voice commands through the bridge of the real program: a planted speech environment
// started and spoken to with the reported port and token, an install on the stand-in uv, the
// system's voices, spelling, and dictation from a private sound server's input.
#include <gtest/gtest.h>

#include "fakes/ssip_daemon.hpp"
#include "support/bridge_client.hpp"
#include "support/pipe_source.hpp"
#include "support/proc_stat.hpp"
#include "support/program.hpp"
#include "voice/support.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;
namespace fs = std::filesystem;

namespace {

// Live processes whose command line names `text`.
std::vector<pid_t> processes_naming(const std::string& text) {
    return ovik::test::processes_where([&](const std::string& cmd) { return cmd.find(text) != std::string::npos; });
}

struct VoiceE2e : ::testing::Test {
    ovik::test::ScratchDir home;
    ovik::voice::EnginePaths paths = ovik::voice::engine_paths(home / "data" / "vode.qel.desktop");
};

TEST_F(VoiceE2e, ThePlantedEngineStartsSpeaksAndStops) {
    using ovik::voice::Variant;
    ovik::test::put_file(paths.env_marker(Variant::Original));
    ovik::test::put_file(paths.weights_marker(Variant::Original));
    ovik::test::make_venv(paths.venv(Variant::Original));
    ovik::test::Running app(home.path(), {"LANG=en_US.UTF-8"});
    auto page = BridgeClient::ipc(app.port, app.token, "main");

    const Json started = ok(page->invoke("chatterbox_start", {{"variant", "original"}, {"dtype", "fp32"}, {"idleMinutes", 0}}));
    EXPECT_EQ(started["phase"], "starting");
    ASSERT_TRUE(ovik::test::eventually([&] { return ok(page->invoke("chatterbox_status"))["server"]["loaded"] == true; }));
    const auto spoken = ovik::test::http_call(started["port"], "POST", "/speak", started["token"],
                                              std::string(R"({"voice":"builtin","text":"through the bridge"})"));
    EXPECT_EQ(spoken.status, 200);
    EXPECT_EQ(spoken.body.size(), 44u + 2u * 3u * 2400u);
    EXPECT_FALSE(ok(page->invoke("chatterbox_logs", {{"which", "server"}})).empty());
    ok(page->invoke("chatterbox_stop"));
    ASSERT_TRUE(ovik::test::eventually([&] { return ok(page->invoke("chatterbox_status"))["server"]["phase"] == "stopped"; }));

    // An install on the stand-in uv tool, then what is on disk.
    fs::create_directories(paths.uv_dir());
    fs::copy_file(ovik::test::kFakeUv, paths.uv());
    ovik::test::put_file(paths.uv_dir() / "fake_uv.json", Json{{"stand_ins", ovik::test::kSpeechModels.string()}}.dump());
    EXPECT_EQ(ok(page->invoke("chatterbox_install", {{"variant", "flash"}}, 120s)), true);
    const Json info = ok(page->invoke("chatterbox_info"));
    EXPECT_EQ(info["variants"][2], Json({{"variant", "flash"}, {"envInstalled", true}, {"weights", true}}));
    ok(page->invoke("chatterbox_remove", {{"what", "flash"}}));
    EXPECT_FALSE(fs::exists(paths.env_dir(Variant::Flash)));
}

TEST_F(VoiceE2e, ClosingTheProgramLeavesNoServerOrStepProcess) {
    using ovik::voice::Variant;
    ovik::test::put_file(paths.env_marker(Variant::Original));
    ovik::test::put_file(paths.weights_marker(Variant::Original));
    ovik::test::make_venv(paths.venv(Variant::Original));
    fs::create_directories(paths.uv_dir());
    fs::copy_file(ovik::test::kFakeUv, paths.uv());
    ovik::test::put_file(paths.uv_dir() / "fake_uv.json",
                         Json{{"stand_ins", ovik::test::kSpeechModels.string()}, {"hang", "pip"}}.dump());
    {
        ovik::test::Running app(home.path());
        auto page = BridgeClient::ipc(app.port, app.token, "main");
        ok(page->invoke("chatterbox_start", {{"variant", "original"}, {"dtype", "fp32"}, {"idleMinutes", 0}}));
        page->send_invoke("chatterbox_install", {{"variant", "flash"}});
        ASSERT_TRUE(ovik::test::eventually([&] { return fs::exists(paths.uv_dir() / "hang.pid"); }));
        ASSERT_TRUE(ovik::test::eventually([&] { return processes_naming(paths.root.string()).size() >= 2; }));
        auto desktop = BridgeClient::platform(app.port, app.token);
        desktop->send(Json{{"t", "window"}, {"label", "main"}, {"event", "close_requested"}});
        // The second close goes through at once (the first waits for the page to save).
        desktop->send(Json{{"t", "window"}, {"label", "main"}, {"event", "close_requested"}});
        const auto status = app.child.wait_exit(5s);
        ASSERT_TRUE(status.has_value());
    }
    EXPECT_TRUE(ovik::test::eventually([&] { return processes_naming(paths.root.string()).empty(); }, 5s));
}

TEST_F(VoiceE2e, VoicesSpellingAndDictation) {
    // No sound server where dictation would record from.
    ovik::test::Running app(home.path(), {"LANG=en_US.UTF-8", "PULSE_SERVER=unix:" + (home / "no-pulse").string()});
    auto page = BridgeClient::ipc(app.port, app.token, "main");
    const auto wav = page->invoke("tts_speak", {{"text", "Hello from the bridge."}, {"voiceId", ""}, {"rate", 1.0}}, 30s);
    ASSERT_TRUE(wav.ok) << wav.error;
    ASSERT_TRUE(wav.bytes);
    EXPECT_EQ(std::string(wav.bytes->begin(), wav.bytes->begin() + 4), "RIFF");
    EXPECT_FALSE(ok(page->invoke("tts_voices")).empty());
    const auto no_text = page->invoke("tts_speechd_say", {{"voiceId", ""}, {"rate", 1.0}, {"onEnd", {{"__channel", 3}}}});
    EXPECT_FALSE(no_text.ok);
    EXPECT_EQ(no_text.error.find("invalid args `text` for command `tts_speechd_say`"), 0u) << no_text.error;

    EXPECT_EQ(ok(page->invoke("spell_suggest", {{"word", "hello"}})), Json::array());
    EXPECT_EQ(ok(page->invoke("spell_suggest", {{"word", "helo"}})).size(), 5u);
    ok(page->invoke("spell_add", {{"word", "Qelvevu"}}));
    EXPECT_EQ(ok(page->invoke("spell_suggest", {{"word", "Qelvevu"}})), Json::array());
    EXPECT_EQ(page->invoke("spell_add", {{"word", "two\nwords"}}).error, "that is not one word");

    EXPECT_EQ(page->invoke("stt_start").error, "couldn't reach the sound server; check that PulseAudio or PipeWire is running");
    ok(page->invoke("stt_stop"));
    EXPECT_EQ(page->invoke("chatterbox_install", {{"variant", "all"}}).error, "invalid");
}

}  // namespace

// A speech daemon that dies mid-conversation fails the texts sent to it; the writes that meet
// its closed socket end nothing but those calls.
TEST_F(VoiceE2e, ASpeechDaemonThatHangsUpLeavesTheProgramRunning) {
    ovik::fakes::FakeSsipDaemon daemon(home / "ssip.sock", -1);
    daemon.hang_up_from(1);
    ovik::test::Running app(home.path(), {"SPEECHD_ADDRESS=" + daemon.address()});
    auto page = BridgeClient::ipc(app.port, app.token, "main");
    for (int i = 0; i < 3; ++i)
        (void)page->invoke("tts_speechd_say", {{"text", "hello"}, {"voiceId", ""}, {"rate", 1.0}, {"onEnd", {{"__channel", 3 + i}}}});
    EXPECT_GE(daemon.texts(), 1);
    ok(page->invoke("tts_speechd_status"));
    EXPECT_FALSE(app.child.wait_exit(200ms).has_value());
}

// Dictation through the program, from a private PulseAudio's input: the recording comes back
// as events, a stop mid-session sends no end, and a silent session ends with the heard-nothing
// sentence. The recording stream shows in the mixer under the product's name and icon.
TEST_F(VoiceE2e, DictationHearsTheFedRecording) {
    ovik::test::PipeSourcePulse pulse;
    ovik::test::Running app(home.path(), {"PULSE_SERVER=" + pulse.server()});
    auto page = BridgeClient::ipc(app.port, app.token, "main");

    ok(page->invoke("stt_start", Json::object(), 60s));
    const std::string recording = pulse.pactl({"list", "source-outputs"});
    EXPECT_NE(recording.find("application.name = \"Qel Vevu\""), std::string::npos) << recording;
    EXPECT_NE(recording.find("application.icon_name = \"vode.qel.desktop\""), std::string::npos) << recording;
    pulse.feed_file(ovik::test::kGoForward);
    pulse.feed_silence(1s);
    const Json text = page->wait_event("stt-text", 60s);
    EXPECT_NE(text["text"].get<std::string>().find("go forward"), std::string::npos) << text;
    // The hypotheses came before it.
    page->wait_for(
        [](const Json& m) {
            return m.value("name", std::string()) == "stt-partial" &&
                   m["payload"].value("text", std::string()).find("go forward") != std::string::npos;
        },
        1s, "a hypothesis holding the words");
    ok(page->invoke("stt_stop", Json::object(), 30s));
    const auto stray = page->try_take([](const Json& m) { return m.value("name", std::string()) == "stt-end"; }, 3s);
    EXPECT_FALSE(stray.has_value()) << *stray;

    // A silent session: the recogniser ends it after its stretch of silence.
    ok(page->invoke("stt_start", Json::object(), 60s));
    pulse.feed_silence(25s);
    EXPECT_EQ(page->wait_event("stt-end", 120s),
              Json({{"error", "dictation heard nothing from your microphone; if your system's sound settings don't show it "
                              "picking up your voice either, pick another dictation engine in Settings, Voice Providers"}}));
}
