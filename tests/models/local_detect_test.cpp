// One detection against loopback fakes of LM Studio, Ollama and KoboldCpp: everything off,
// the full record, the probes and the answers that count as none.
#include <gtest/gtest.h>

#include "core/error.hpp"

#include "fakes/http_server.hpp"
#include "fakes/ollama_server.hpp"
#include "models/local_apps/local_detect.hpp"
#include "models/support.hpp"
#include "support/http_loop.hpp"

namespace ovik::models {
namespace {

namespace fs = std::filesystem;

// A loopback address where nothing listens.
std::string closed_root() {
    // Starting a server and stopping it gives an address whose port was free a moment ago, so
    // connections to it are refused at once. A fixed port number might be in use on the machine.
    fakes::HttpServer s;
    const std::string root = s.base_url();
    s.stop();
    return root;
}

class Detect : public ::testing::Test {
protected:
    // The roots are in the order LM Studio, Ollama, KoboldCpp. With an empty home, a program
    // counts as installed here because it answered or because the managed check says so.
    DetectOptions options(LocalRoots roots) const {
        DetectOptions o;
        o.roots = std::move(roots);
        o.env.home = dir / "home";  // an empty home: nothing on disk
        return o;
    }
    // Drives the detection to its end on the fixture's loop. The result type keeps keys in
    // insertion order, so comparing dump() also checks their order.
    nlohmann::ordered_json run(std::vector<std::string> probe, DetectOptions o) {
        return loop.run(local_models_detect(loop.http, std::move(probe), std::move(o)));
    }
    test::HttpLoop loop;
    test::ScratchDir dir;
};

TEST_F(Detect, NothingAnsweringAndNothingInstalled) {
    const std::string off = closed_root();
    // The remote address is not reported as silent: addresses outside loopback are left out and
    // not judged.
    const auto j = run({off + "/v1", "https://api.example.com/v1"}, options({off, off, off}));
    EXPECT_EQ(j.dump(), R"({"os":"linux","lmstudio":{"installed":false,"running":false},)"
                        R"("ollama":{"installed":false,"running":false},"koboldcpp":{"installed":false,"running":false},)"
                        R"("silent":[")" + off + R"(/v1"],"lmstudioCli":false,"ollamaService":false,)"
                        R"("ollamaBundled":false,"lmstudioModels":[],"ollamaModels":[]})");
}

TEST_F(Detect, TheFullRecordInKeyOrder) {
    fakes::OllamaServer ollama;
    ollama.answer_everything();
    fakes::LmStudioServer lm;
    lm.set("/api/v1/models", {200, R"({"no_models":true})"});  // falls back to v0
    // The embeddings entry is dropped from the result, and the loaded state becomes a loaded field
    // holding the model's own id.
    lm.set("/api/v0/models", {200, R"({"data":[{"id":"qwen3","type":"llm","state":"loaded"},{"id":"nomic","type":"embeddings"}]})"});
    lm.set("/v1/models", {200, R"({"data":[]})"});
    fakes::HttpServer kobold;
    // An empty JSON object is enough for KoboldCpp to count as running; no model list is needed.
    kobold.route("GET", "/v1/models", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(200, "{}"); });
    DetectOptions o = options({lm.root(), ollama.root(), kobold.base_url()});
    o.managed = [] { return true; };
    const auto j = run({}, o);
    // Optional facts are left out and not written as null: qwen3:8b is not loaded, so it has no
    // loaded, context or vram, while llama3.2:3b has all three.
    EXPECT_EQ(j.dump(),
              R"({"os":"linux","lmstudio":{"installed":true,"running":true},"ollama":{"installed":true,"running":true},)"
              R"("koboldcpp":{"installed":true,"running":true},"ollamaVersion":"0.12.3","ollamaContext":8192,"silent":[],)"
              R"("lmstudioCli":false,"ollamaService":false,"ollamaBundled":false,)"
              R"("lmstudioModels":[{"id":"qwen3","name":"qwen3","loaded":"qwen3"}],)"
              R"("ollamaModels":[{"id":"llama3.2:3b","name":"llama3.2:3b","bytes":2019393189,"loaded":"llama3.2:3b",)"
              R"("context":8192,"vram":3000000000},{"id":"qwen3:8b","name":"qwen3:8b","bytes":5225376047}]})");
}

TEST_F(Detect, OllamaRunsWhenOnlyItsVersionAnswers) {
    fakes::OllamaServer ollama;
    // The version is the one answer set up here. Running also implies installed, since the empty
    // home offers no other sign of the program.
    ollama.set("/api/version", {200, R"({"version":"0.5.7"})"});
    const std::string off = closed_root();
    const auto j = run({}, options({off, ollama.root(), off}));
    EXPECT_EQ(j["ollama"].dump(), R"({"installed":true,"running":true})");
    EXPECT_EQ(j["ollamaModels"].dump(), "[]");
    EXPECT_FALSE(j.contains("ollamaContext"));
}

TEST_F(Detect, ProbesGetTheAddressItselfAndOnlyLoopbackOnes) {
    fakes::HttpServer answering;  // 404 for everything
    const std::string off = closed_root();
    // Of these 23 addresses the remote one is dropped and the first 16 of the other 22 are probed:
    // the answering server, the closed /v1/ and p0 to p13. The remaining six are neither tried nor
    // reported.
    std::vector<std::string> probe = {"https://api.example.com/v1", answering.url("/v1/"), off + "/v1/"};
    for (int i = 0; i < 20; ++i) probe.push_back(off + "/p" + std::to_string(i));
    const auto j = run(probe, options({off, off, off}));
    // A silent address is given back as the caller wrote it, with its trailing slash, although the
    // request itself goes out without it.
    std::vector<std::string> silent{off + "/v1/"};
    for (int i = 0; i < 14; ++i) silent.push_back(off + "/p" + std::to_string(i));  // 16 kept in all
    EXPECT_EQ(j["silent"].get<std::vector<std::string>>(), silent);
    // A 404 is still an answer, so this address is asked once and does not appear among the silent
    // ones.
    ASSERT_EQ(answering.requests().size(), 1u);
    EXPECT_EQ(answering.requests()[0].target, "/v1");  // trailing "/" removed, no path added
    EXPECT_FALSE(j["lmstudio"]["running"].get<bool>());
}

TEST_F(Detect, OverlargeOrLateOrNonJsonAnswersCountAsNone) {
    fakes::HttpServer s;
    s.route("GET", "/big", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
        r.start(200);
        const std::string mib(1024 * 1024, ' ');
        // Offers up to 17 MiB in steps of one and stops as soon as a write fails, which happens
        // once the client has given up.
        for (int i = 0; i < 17 && r.write(mib); ++i) {
        }
    });
    s.route("GET", "/late", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
        r.start(200);
        r.write("{");
        // The status and the first byte arrive promptly and the rest comes after 3 s, so the 300
        // ms limit must cover the whole answer and not just its start.
        r.sleep_for(std::chrono::seconds(3));
        r.write("}");
    });
    s.route("GET", "/text", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(500, "oops"); });
    s.route("GET", "/err", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(500, R"({"e":1})"); });
    const auto t = std::chrono::milliseconds(300);
    // The generous 10 s limit leaves size as the reason for the refusal.
    EXPECT_FALSE(loop.run(get_json_quiet(loop.http, s.url("/big"), std::chrono::seconds(10))));
    EXPECT_FALSE(loop.run(get_json_quiet(loop.http, s.url("/late"), t)));
    EXPECT_FALSE(loop.run(get_json_quiet(loop.http, s.url("/text"), t)));
    // The status does not matter to this helper: a 500 with a JSON body is returned like any
    // other, while the plain text one above counts as none.
    EXPECT_EQ(loop.run(get_json_quiet(loop.http, s.url("/err"), t)), nlohmann::json::parse(R"({"e":1})"));
    EXPECT_EQ(loop.run(probe_answers(loop.http, s.url("/text"), t)), ProbeOutcome::Other);
}

}  // namespace
}  // namespace ovik::models
