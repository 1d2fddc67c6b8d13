// The local-server commands through the bridge of the real program, with a fake Ollama on its
// real port and the fake tool standing in for `ollama` and `lms` on PATH: detect, start and
// stop, a model load and a pull. Skipped where something else holds Ollama's port.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "fakes/http_server.hpp"
#include "fakes/ollama_server.hpp"
#include "models/local_tools.hpp"
#include "support/bridge_client.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ovik::test::Json;
using ovik::test::ok;

namespace {

// The program's environment with the fake tools first on PATH and their record file set.
std::vector<std::string> env_with_tools(const fs::path& home, const fs::path& bin, const fs::path& record) {
    auto env = ovik::test::child_env(home);
    // The fake tools' folder goes in front because a command is taken from the first PATH folder
    // that holds it; a real ollama or lms further along is then never picked.
    std::string path = bin.string();
    // The predicate also collects while it erases: it appends the old PATH value, cut after the
    // five characters of "PATH=", before dropping the entry. With bin /t/bin and
    // PATH=/usr/bin:/bin, path becomes /t/bin:/usr/bin:/bin; with no PATH at all it stays /t/bin.
    // Inherited FAKE_TOOL_ entries go too, so the variables pushed below have no older twin in the
    // list.
    std::erase_if(env, [&](const std::string& e) {
        if (!e.starts_with("PATH=") && !e.starts_with("FAKE_TOOL_")) return false;
        if (e.starts_with("PATH=")) path += ":" + e.substr(5);
        return true;
    });
    env.push_back("PATH=" + path);
    env.push_back("FAKE_TOOL_RECORD=" + record.string());
    return env;
}

TEST(LocalModelsE2e, DetectStartStopLoadAndPullThroughTheBridge) {
    // Declared outside the try block so that the fake server lives until the test ends, not just
    // until the port has been taken.
    std::unique_ptr<ovik::fakes::OllamaServer> ollama;
    try {
        ollama = std::make_unique<ovik::fakes::OllamaServer>(11434);
    } catch (const std::exception&) {
        GTEST_SKIP() << "port 11434 is taken on this machine";
    }
    ollama->answer_everything();
    // Each chunk is one complete JSON line. The pull further down must hand them to the page as
    // two separate messages.
    ollama->set_pull({200, {"{\"status\":\"pulling manifest\"}\n", "{\"status\":\"success\"}\n"}});

    const fs::path home = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{home};
    const fs::path bin = home / "bin", record = home / "record";
    ovik::test::fake_tool_as(bin, "ollama");
    ovik::test::fake_tool_as(bin, "lms");
    // Lives outside the inner block because the process it names is checked after the program is
    // gone.
    pid_t survivor = -1;
    {
        ovik::test::Child app(OVIK_BINARY, env_with_tools(home, bin, record));
        const Json bridge = Json::parse(app.read_line(30s));
        auto page = ovik::test::BridgeClient::ipc(bridge["port"].get<std::uint16_t>(), bridge["token"].get<std::string>());
        page->keep_log(true);

        // One address answers here and the other is a remote host; neither may turn up under
        // "silent" below.
        const Json found = ok(page->invoke("local_models_detect", {{"probe", {ollama->root() + "/v1/", "https://api.example.com/v1"}}}, 20s));
        EXPECT_EQ(found["ollama"], (Json{{"installed", true}, {"running", true}}));
        EXPECT_EQ(found["ollamaVersion"], "0.12.3");
        EXPECT_EQ(found["ollamaContext"], 8192);
        EXPECT_EQ(found["ollamaModels"].size(), 2u);
        EXPECT_EQ(found["lmstudioCli"], true);
        EXPECT_EQ(found["silent"], Json::array());

        // Start, then stop through the command: the fake server is signalled and ends.
        ok(page->invoke("local_server_start", {{"app", "ollama"}}));
        // The tool writes its record from its own process, so the reply to the start command alone
        // doesn't show that the entry is there yet.
        auto runs = ovik::test::wait_runs(record, 1);
        ASSERT_EQ(runs.size(), 1u);
        const pid_t first = std::stoi(runs[0].at("pid"));
        EXPECT_EQ(runs[0].at("argv"), "ollama serve");
        ok(page->invoke("local_server_stop", {{"app", "ollama"}}));
        // A signalled process takes a moment to end, so this looks up to 500 times, 10 ms apart,
        // about five seconds in all, and leaves early once it is gone.
        for (int i = 0; i < 500 && ovik::test::process_alive(first); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(ovik::test::process_alive(first));

        // Started again, it outlives the program.
        ok(page->invoke("local_server_start", {{"app", "ollama"}}));
        // The record keeps growing: the stopped server is still entry 0, so the new one is entry 1
        // and the wait asks for two.
        runs = ovik::test::wait_runs(record, 2);
        ASSERT_EQ(runs.size(), 2u);
        survivor = std::stoi(runs[1].at("pid"));

        ok(page->invoke("lmstudio_model", {{"load", true}, {"key", "qwen3"}, {"context", 4096}}, 30s));
        // The newest entry is last, after the two serve runs. The context number turns into the -c
        // option.
        EXPECT_EQ(ovik::test::tool_runs(record).back().at("argv"), "lms load qwen3 -y -c 4096");
        // A key that begins with a dash would read as an option on a command line; it comes back
        // as an error.
        const auto refused = page->invoke("lmstudio_model", {{"load", true}, {"key", "-x"}, {"context", nullptr}});
        EXPECT_EQ(refused.error, "invalid");

        ok(page->invoke("ollama_model", {{"load", true}, {"model", "llama3.2:3b"}}));
        // Compared as raw text, so key order and spacing count. A keep_alive of -1 tells Ollama to
        // keep the model loaded with no time limit.
        EXPECT_EQ(ollama->generate_bodies().back(), R"({"keep_alive":-1,"model":"llama3.2:3b","stream":false})");

        // The number under __channel picks where progress is delivered; the messages are looked up
        // by the same 7 below.
        EXPECT_EQ(ok(page->invoke("ollama_pull", {{"id", "p1"}, {"model", "llama3.2:3b"}, {"onEvent", {{"__channel", 7}}}}, 30s)),
                  true);
        EXPECT_EQ(page->channel_messages(7), (std::vector<Json>{{{"status", "pulling manifest"}}, {{"status", "success"}}}));
        // Aborting an id that no pull uses is a success, not an error.
        ok(page->invoke("ollama_pull_abort", {{"id", "nobody"}}));

        EXPECT_EQ(page->invoke("ollama_install", {{"onEvent", {{"__channel", 8}}}}).error, "unsigned");
        EXPECT_EQ(page->invoke("ollama_release").error, "unsupported");
        EXPECT_TRUE(ok(page->invoke("hardware_info"))["ramBytes"].get<std::uint64_t>() > 0);
        EXPECT_TRUE(ok(page->invoke("cpu_name")).is_string());
        EXPECT_TRUE(ok(page->invoke("list_system_fonts")).is_array());
    }
    // The program and its bridge client were destroyed with the block above, so a live process
    // here shows that the server doesn't depend on them. The test has to end it itself.
    EXPECT_TRUE(ovik::test::process_alive(survivor));
    ::kill(survivor, SIGKILL);
}

// The page's byte fetch through the public guard refuses this machine and the program goes on
// answering; with private addresses allowed it fetches.
TEST(LocalModelsE2e, TheGuardedByteFetchRefusesThisMachineAndTheProgramLives) {
    ovik::fakes::HttpServer site;
    site.route("GET", "/pic", [](const ovik::fakes::ReceivedRequest&, ovik::fakes::HttpReply& r) { r.respond(200, "PIC"); });
    const fs::path home = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{home};
    ovik::test::Child app(OVIK_BINARY, ovik::test::child_env(home));
    const Json bridge = Json::parse(app.read_line(30s));
    auto page = ovik::test::BridgeClient::ipc(bridge["port"].get<std::uint16_t>(), bridge["token"].get<std::string>());
    const std::string refused = "That address points into your own network, so Qel Vevu won't fetch it.";
    const std::string port = std::to_string(site.port());
    // Leaving allowPrivate out must act like false, and a host name must be refused just like the
    // address the site reports.
    for (const Json& args : {Json{{"url", site.url("/pic")}}, Json{{"url", "http://localhost:" + port + "/pic"}, {"allowPrivate", false}}})
        EXPECT_EQ(page->invoke("http_get_bytes", args, 20s).error, refused) << args;
    // Counted before the permitted fetch below, which does reach the site. Zero shows that the
    // refusals came before any request was sent, not after reading a reply.
    EXPECT_EQ(site.requests().size(), 0u);
    const Json fetched = ok(page->invoke("http_get_bytes", {{"url", site.url("/pic")}, {"allowPrivate", true}}, 20s));
    EXPECT_EQ(fetched, "UElD");  // "PIC" in base64
    // A zero wait only asks whether the program has exited already; no value means it is still
    // running.
    EXPECT_FALSE(app.wait_exit(0s).has_value());
}

}  // namespace
