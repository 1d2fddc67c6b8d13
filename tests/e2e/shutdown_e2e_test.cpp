// Closing the main window while provider streams, a model download and the managed engine are
// all running: the program ends by itself, promptly, and leaves nothing behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/http_server.hpp"
#include "fakes/openai_server.hpp"
#include "support/bridge_client.hpp"
#include "support/proc_stat.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kModelBytes = 256u << 20;  // far more than arrives before the close


template <class F>
bool eventually(F&& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// The first message on `channel` whose "t" is `kind` (any message when `kind` is empty).
Json channel_message(BridgeClient& page, std::uint64_t channel, const std::string& kind, std::chrono::milliseconds timeout) {
    return page.wait_for(
        [&](const Json& m) {
            return m.value("t", std::string()) == "channel" && m.value("channel", std::uint64_t{0}) == channel &&
                   (kind.empty() || m["message"].value("t", std::string()) == kind);
        },
        timeout, "a message on channel " + std::to_string(channel));
}

}  // namespace

TEST(ShutdownE2e, ClosingTheMainWindowEndsStreamsDownloadAndEngine) {
    const fs::path home = ovik::test::make_temp_dir();
    const fs::path pid_file = home / "engine-pids.txt";
    // The engine has a process group of its own, which killing the program's leaves alone: a
    // failed run must not leave it behind either.
    struct Cleanup {
        fs::path dir, pid_file;
        ~Cleanup() {
            pid_t engine = 0;
            if (::testing::Test::HasFailure() && (std::ifstream(pid_file) >> engine) && engine > 0) ::kill(-engine, SIGKILL);
            fs::remove_all(dir);
        }
    } cleanup{home, pid_file};
    const fs::path app_data = home / "data" / "vode.qel.desktop";
    const fs::path models_dir = app_data / "models";

    // The stand-in engine where the program looks for engines, and a model for it to load.
    const fs::path engine_dir = app_data / "engines" / "koboldcpp" / "1.98.1";
    fs::create_directories(engine_dir);
    fs::copy_file(OVIK_FAKE_ENGINE, engine_dir / "koboldcpp-linux-x64");
    fs::permissions(engine_dir / "koboldcpp-linux-x64", fs::perms(0755));
    const fs::path model = home / "m.gguf";
    std::ofstream(model) << "GGUF";

    // Outside services: every stream is held open after two events; the hub sends slowly.
    ovik::fakes::OpenAiServer provider("sk-e2e");
    provider.set_plan({.events = 100, .hold_after = 2});
    ovik::fakes::HttpServer hub;
    hub.route("GET", "/e2e/model/resolve/main/model.gguf", [](const ovik::fakes::ReceivedRequest&, ovik::fakes::HttpReply& reply) {
        reply.start(200, {{"Content-Type", "application/octet-stream"}}, kModelBytes);
        const std::string chunk(256u << 10, 'g');
        for (std::size_t sent = 0; sent < kModelBytes; sent += chunk.size())
            if (!reply.write(chunk) || !reply.sleep_for(20ms)) return;
    });

    std::vector<pid_t> engine_pids;
    {
        ovik::test::Running app(home, {"OVIK_MODEL_HUB=" + hub.base_url() + "/", "OVIK_MODEL_HUB_MIRROR=" + hub.base_url() + "/",
                                       "FAKE_ENGINE_PID_FILE=" + pid_file.string()});
        auto page = BridgeClient::ipc(app.port, app.token, "main");
        const std::string root = (home / "Documents" / "qel-vode" / "library").string();
        ovik::test::start_library(*page, {(home / "data" / "ovik-account.json").string(),
                                          "e2e-shutdown-" + std::to_string(::getpid()), root});
        ok(page->invoke("settings_set", {{"key", "providers"},
                                         {"value", Json::array({{{"id", "fake"}, {"baseUrl", provider.base_url()}}}).dump()}}));

        const Json body = {{"model", "fake-model"}, {"stream", true}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}};
        const Json req = {{"url", provider.base_url() + "/chat/completions"},
                          {"method", "POST"},
                          {"headers", {{"authorization", "Bearer sk-e2e"}, {"content-type", "application/json"}}},
                          {"body", body.dump()}};
        constexpr std::uint64_t kStreams = 3;
        for (std::uint64_t i = 0; i < kStreams; ++i)
            page->send_invoke("provider_fetch_native",
                              {{"id", "turn-" + std::to_string(i)}, {"req", req}, {"onEvent", {{"__channel", 40 + i}}}});
        page->send_invoke("gguf_download", {{"repo", "e2e/model"},
                                            {"files", Json::array({"model.gguf"})},
                                            {"total", kModelBytes},
                                            {"onEvent", {{"__channel", 60}}}});
        ok(page->invoke("koboldcpp_start", {{"model", model.string()}, {"contextSize", 4096}, {"gpuLayers", 0}, {"backend", "cpu"}}));

        // All three are under way.
        for (std::uint64_t i = 0; i < kStreams; ++i) EXPECT_EQ(channel_message(*page, 40 + i, "head", 20s)["message"]["status"], 200);
        const Json progress = channel_message(*page, 60, "", 20s)["message"];
        EXPECT_GT(progress.value("done", std::uint64_t{0}), 0u) << progress.dump();
        ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }, 20s)) << "the engine never wrote its pids";
        std::ifstream pids(pid_file);
        pid_t engine = 0, grandchild = 0;
        pids >> engine >> grandchild;
        ASSERT_GT(engine, 0);
        ASSERT_GT(grandchild, 0);
        engine_pids = {engine, grandchild};
        ASSERT_TRUE(ovik::test::process_alive(engine) && ovik::test::process_alive(grandchild));
        ASSERT_TRUE(fs::exists(models_dir / "e2e" / "model" / "model.gguf.part"));

        auto desktop = BridgeClient::platform(app.port, app.token);
        desktop->send(Json{{"t", "window"}, {"label", "main"}, {"event", "close_requested"}});
        // The second close goes through at once (the first waits for the page to save).
        desktop->send(Json{{"t", "window"}, {"label", "main"}, {"event", "close_requested"}});
        const auto status = app.child.wait_exit(2s);
        ASSERT_TRUE(status.has_value()) << "the program did not end within 2 s of its main window closing";
        ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }

    // No process of the engine outlives the program.
    for (const pid_t pid : engine_pids) EXPECT_TRUE(eventually([&] { return !ovik::test::process_alive(pid); }, 2s)) << "process " << pid << " still runs";

    // No download file is left half written.
    std::vector<std::string> partial;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(models_dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".part") partial.push_back(it->path().string());
    EXPECT_TRUE(partial.empty()) << partial.front();

    // Each held stream lost its client: let them go on, and none gets to finish its plan.
    provider.release();
    for (int i = 0; i < 3; ++i) {
        const auto sent = provider.wait_stream_end(5s);
        ASSERT_TRUE(sent.has_value()) << "stream " << i << " did not end";
        EXPECT_LT(*sent, 100);
    }
}
