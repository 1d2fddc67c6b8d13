// The voice commands through the bridge of the real program: a planted speech environment
// started and spoken to with the reported port and token, an install on the stand-in uv, the
// system's voices, spelling and the dictation answer.
#include <gtest/gtest.h>

#include "fakes/ssip_daemon.hpp"
#include "support/bridge_client.hpp"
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
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Read without throwing: a process may end between the listing and the read.
        const pid_t pid = std::stoi(name);
        if (ovik::test::process_alive(pid) && ovik::test::proc_text(pid, "cmdline").find(text) != std::string::npos)
            out.push_back(pid);
    }
    return out;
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
    ovik::test::Running app(home.path(), {"LANG=en_US.UTF-8"});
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

    EXPECT_EQ(page->invoke("stt_start").error,
              "speech recognition failed: this system has no dictation service; pick another dictation engine in "
              "Settings, Voice Providers");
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
