// Loading and unloading models: LM Studio's key and context rules and its tool's outcomes,
// Ollama's keep_alive request and how its answers decide.
#include <gtest/gtest.h>

#include "core/error.hpp"

#include "fakes/ollama_server.hpp"
#include "models/local_apps/local_model_load.hpp"
#include "models/local_tools.hpp"
#include "support/error_of.hpp"
#include "support/http_loop.hpp"

namespace ovik::models {
namespace {

namespace fs = std::filesystem;

using test::error_of;

TEST(LmStudioKeys, KeyAndContextRules) {
    struct Case {
        bool load;
        std::string key;
        std::optional<std::uint32_t> context;
        std::string expected;  // the arguments joined by " ", or the failure
    };
    // The longest key allowed. One more character in the table below makes it invalid.
    const std::string k300(300, 'a');
    // Keys are trimmed first. A leading dash is refused because the tool would read the key as an
    // option. The context must lie between 256 and 1048576, both ends included, so 255 and 1048577
    // fail.
    const std::vector<Case> cases = {
        {true, "  qwen/qwen3-8b@q4_k_m  ", std::nullopt, "load qwen/qwen3-8b@q4_k_m -y"},
        {true, "m", 256, "load m -y -c 256"},
        {true, "m", 1'048'576, "load m -y -c 1048576"},
        {true, "m", 255, "invalid"},
        {true, "m", 1'048'577, "invalid"},
        {false, "m:2", 1'048'577, "unload m:2"},  // an unload ignores the context
        {true, k300, std::nullopt, "load " + k300 + " -y"},
        {true, k300 + "a", std::nullopt, "invalid"},
        {true, "-rf", std::nullopt, "invalid"},
        {true, "two words", std::nullopt, "invalid"},
        {true, "", std::nullopt, "invalid"},
        {true, "a;b", std::nullopt, "invalid"},
        {true, "\xE6\xA8\xA1\xE5\x9E\x8B+v2", std::nullopt, "load \xE6\xA8\xA1\xE5\x9E\x8B+v2 -y"},  // any script
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            // The arguments are joined with single spaces. When the key or context is refused, the
            // error text replaces whatever was collected, so one column can hold both kinds of
            // outcome.
            for (const auto& a : lmstudio_args(c.load, c.key, c.context)) got += (got.empty() ? "" : " ") + a;
        } catch (const Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.key;
    }
}

TEST(LmStudioLoad, RunsLmsFromItsFolderAndItsExitDecides) {
    test::ScratchDir dir;
    ::setenv("FAKE_TOOL_RECORD", (dir / "record").c_str(), 1);
    test::HttpLoop loop;
    DiscoveryEnv env;
    // The tool is found through this PATH entry. The folder stays empty until the fake tool is put
    // there, so the first call below ends in nocli.
    env.path = (dir / "bin").string();
    // Turns the outcome into text: the error's message, or a fixed marker when nothing was thrown.
    auto load = [&](bool l, std::optional<std::uint32_t> ctx, LmsDeadlines d = {}) {
        return error_of([&] { loop.run(lmstudio_model_load(loop.rt, env, l, "qwen3", ctx, d)); });
    };
    EXPECT_EQ(load(true, std::nullopt), "nocli");
    test::fake_tool_as(dir / "bin", "lms");
    EXPECT_EQ(load(true, 4096), "<no error>");
    EXPECT_EQ(load(false, 4096), "<no error>");
    const auto runs = test::tool_runs(dir / "record");
    // The nocli attempt left no record, so just the two successful calls are counted.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].at("argv"), "lms load qwen3 -y -c 4096");
    // The context given with the unload is not passed on to the tool.
    EXPECT_EQ(runs[1].at("argv"), "lms unload qwen3");
    EXPECT_EQ(runs[0].at("cwd"), (dir / "bin").string());
    // Leading its own process group lets the deadline end the tool together with any children it
    // started.
    EXPECT_EQ(runs[0].at("group_leader"), "1");
    for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(runs[0].at(fd), "/dev/null");

    ::setenv("FAKE_TOOL_EXIT", "3", 1);
    // The tool runs but exits with 3. Any difference between exit codes is not passed on here; the
    // caller sees failed.
    EXPECT_EQ(load(true, std::nullopt), "failed");
    ::unsetenv("FAKE_TOOL_EXIT");

    // Past the deadline the tool's group is killed and reaped.
    ::setenv("FAKE_TOOL_SLEEP_MS", "30000", 1);
    // The first deadline is for loading and the second for unloading. This is an unload, so 300 ms
    // applies while the tool sleeps for 30 s.
    EXPECT_EQ(load(false, std::nullopt, {std::chrono::seconds(60), std::chrono::milliseconds(300)}), "timeout");
    ::unsetenv("FAKE_TOOL_SLEEP_MS");
    // The last record belongs to the run that timed out. Its process must be gone by the time the
    // call returns, not some time later.
    const pid_t pid = std::stoi(test::tool_runs(dir / "record").back().at("pid"));
    EXPECT_FALSE(test::process_alive(pid));
    ::unsetenv("FAKE_TOOL_RECORD");
}

TEST(OllamaNames, NameRule) {
    // Names may hold up to 300 characters, slashes and dots included, but no whitespace or control
    // characters. The last row has a control character that takes two bytes in UTF-8, so a check
    // of the ASCII range alone would let it through.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"llama3.2:3b", true},   {"hf.co/bartowski/Qwen3-8B-GGUF:Q4_K_M", true}, {"", false},
        {"a b", false},          {"a\tb", false},                                  {"a\x7f", false},
        {std::string(300, 'x'), true}, {std::string(301, 'x'), false},            {"a\xC2\x85z", false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(ollama_model_name_valid(name), ok) << name;
    // Ollama has no separate load or unload request: without a prompt, a keep_alive of -1 loads
    // the model and keeps it, and 0 drops it.
    EXPECT_EQ(ollama_keep_alive_body("m", true).dump(), R"({"keep_alive":-1,"model":"m","stream":false})");
    EXPECT_EQ(ollama_keep_alive_body("m", false).dump(), R"({"keep_alive":0,"model":"m","stream":false})");
}

TEST(OllamaModel, TheAnswerDecides) {
    test::HttpLoop loop;
    fakes::OllamaServer ollama;
    OllamaModelOptions o;
    o.root = ollama.root();
    // The options are captured by reference, so the new root assigned near the end applies to
    // later calls.
    auto call = [&](bool load, const std::string& model) {
        return error_of([&] { loop.run(ollama_model(loop.http, load, model, o)); });
    };
    struct Case {
        fakes::CannedAnswer answer;
        std::string expected;
    };
    // A text in the error field decides first, whatever the status. If that field is missing or
    // not a string, as with 42, a failing status gives HTTP and its number. A body one byte over
    // the cap is abandoned and reported as unreachable.
    const std::vector<Case> cases = {
        {{200, R"({"model":"m","done":true})"}, "<no error>"},
        {{200, R"({"error":"model 'm' not found"})"}, "model 'm' not found"},  // an error wins over a 2xx
        {{404, R"({"error":"no such model"})"}, "no such model"},
        {{500, "Internal Server Error"}, "HTTP 500"},
        {{500, R"({"error":42})"}, "HTTP 500"},
        {{200, std::string(kOllamaModelBodyCap + 1, ' ')}, "unreachable"},
    };
    for (const auto& c : cases) {
        ollama.set_generate(c.answer);
        EXPECT_EQ(call(true, "  m  "), c.expected) << c.answer.body.substr(0, 40);
    }
    // The name was passed with spaces around it and arrives trimmed.
    EXPECT_EQ(ollama.generate_bodies().front(), R"({"keep_alive":-1,"model":"m","stream":false})");
    const auto sent = ollama.generate_bodies().size();
    // The name is checked before any request is made; the unchanged count below confirms it.
    EXPECT_EQ(call(true, "a b"), "invalid");
    EXPECT_EQ(ollama.generate_bodies().size(), sent);  // not contacted

    o.root = "http://127.0.0.1:1";
    EXPECT_EQ(call(false, "m"), "unreachable");
}

TEST(OllamaModel, ALateAnswerIsATimeout) {
    test::HttpLoop loop;
    fakes::HttpServer slow;
    slow.route("POST", "/api/generate", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
        r.sleep_for(std::chrono::seconds(5));
        r.respond(200, "{}");
    });
    OllamaModelOptions o;
    o.root = slow.base_url();
    // Only the unload limit is shortened, so the call has to be an unload for it to apply. The
    // server waits 5 s, and running out of time is reported as timeout, apart from unreachable.
    o.unload_timeout = std::chrono::milliseconds(200);
    EXPECT_EQ(error_of([&] { loop.run(ollama_model(loop.http, false, "m", o)); }), "timeout");
}

}  // namespace
}  // namespace ovik::models
