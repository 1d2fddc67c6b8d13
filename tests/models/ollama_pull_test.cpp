// Pulling a model into Ollama: lines cut from the stream, what is relayed, how it ends, the
// abort table and the cap on an unfinished line.
#include <gtest/gtest.h>

#include "core/error.hpp"

#include <optional>
#include <thread>

#include "fakes/ollama_server.hpp"
#include "models/fetch_support.hpp"
#include "models/local_apps/ollama_pull.hpp"
#include "support/error_of.hpp"
#include "support/http_loop.hpp"

namespace ovik::models {
namespace {

namespace fs = std::filesystem;

using test::error_of;
using Json = nlohmann::json;

// Feeds text buffers straight to take_complete_lines, then runs whole pulls through ollama_pull
// against a fake Ollama server. The Pull fixture turns each outcome into a string, so finished,
// aborted and failed pulls compare the same way, while a recording channel keeps what was relayed.
// The fake's plan has to be set before a pull starts, since it fixes the status, the pieces and
// the way the stream ends. pull() blocks until the pull is over, so the abort test runs it on
// another thread and reaches it through the shared table by its id.
TEST(PullLines, CompleteLinesAreCutAndTheRestKept) {
    struct Case {
        std::string buffer;
        std::string values;  // the values as one JSON array
        std::string rest;
    };
    const std::vector<Case> cases = {
        {R"({"a":1})", "[]", R"({"a":1})"},
        {"{\"a\":1}\n{\"b\"", R"([{"a":1}])", "{\"b\""},
        {"{\"a\":1}\n\nnot json\n{\"b\":2}\n", R"([{"a":1},{"b":2}])", ""},
        {"\n\n", "[]", ""},
    };
    // Each case is copied because take_complete_lines edits its buffer: the lines it returns are
    // cut out and the unfinished tail stays for the next piece.
    for (auto c : cases) {
        std::string values = "[";
        for (const auto& line : take_complete_lines(c.buffer)) values += (values.size() > 1 ? "," : "") + line.text;
        EXPECT_EQ(values + "]", c.values);
        EXPECT_EQ(c.buffer, c.rest);
    }
}

TEST(PullLines, EachLineIsKeptAsSentWithWhatThePullReadsFromIt) {
    struct Case {
        std::string line;
        std::optional<std::string> error;
        bool success;
    };
    // Success and error count only as strings at the top level of an object. The escaped status
    // still equals "success" once decoded, while the nested one, the one inside an array and the
    // numeric error are ignored.
    const Case cases[] = {
        {R"({"status":"success"})", std::nullopt, true},
        {R"( { "total" : 10, "status" : "succ\u0065ss" } )", std::nullopt, true},
        {R"({"status":"pulling","detail":{"status":"success","error":"no"}})", std::nullopt, false},
        {R"({"error":"pull model manifest: \"x\" not found"})", R"(pull model manifest: "x" not found)", false},
        {R"({"error":7,"status":["success"]})", std::nullopt, false},
        {R"(["success"])", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string buffer = c.line + "\n";
        const auto lines = take_complete_lines(buffer);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, c.line);
        EXPECT_EQ(lines[0].error, c.error);
        EXPECT_EQ(lines[0].success, c.success);
    }
    // What the strict reader refuses is not relayed.
    std::string refused = "{\"status\":\"a\",\"status\":\"success\"}\n{\"a\":\"\\ud800\"}\n{\"a\":1}\n";
    // The first line repeats a key and the second holds half of a surrogate pair. Both are dropped
    // although they end in a newline, and the line after them is still returned.
    const auto lines = take_complete_lines(refused);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, R"({"a":1})");
}

class Pull : public ::testing::Test {
protected:
    PullOptions options() const {
        PullOptions o;
        o.root = ollama.root();
        return o;
    }
    // The pull's outcome: "true", "false" or the failure text.
    std::string pull(const std::string& model = "llama3.2:3b", const std::string& id = "p1") {
        try {
            // True means the pull saw success and false that it was ended early; failures arrive
            // as exceptions and become their text below.
            return loop.run(ollama_pull(loop.http, table, id, model, ipc::Channel(1, channel), options())) ? "true"
                                                                                                            : "false";
        } catch (const Error& e) {
            return e.what();
        }
    }
    // Works on parsed messages, whose dump puts keys in ascending order, so it compares values and
    // not the bytes sent. The test of exact bytes uses texts() instead.
    std::vector<std::string> relayed() const {
        std::vector<std::string> out;
        for (const auto& m : channel->messages()) out.push_back(m.dump());
        return out;
    }
    test::HttpLoop loop;
    fakes::OllamaServer ollama;
    PullTable table;
    std::shared_ptr<test::RecordingChannel> channel = std::make_shared<test::RecordingChannel>();
};

TEST_F(Pull, ProgressIsRelayedUnchangedAndSuccessFinishes) {
    // The second object is split inside its "total" key, so pieces have to be joined before a line
    // is parsed. The last line must count at the end of the stream even without a newline.
    ollama.set_pull({200,
                     {"{\"status\":\"pulling manifest\"}\n{\"status\":\"pulling 6a0\",\"digest\":\"sha256:6a0\",\"tot",
                      "al\":100,\"completed\":50}\n", "{\"status\":\"success\"}"},  // the last line without newline
                     fakes::PullPlan::End::Finish});
    EXPECT_EQ(pull("  llama3.2:3b "), "true");
    EXPECT_EQ(relayed(), (std::vector<std::string>{R"({"status":"pulling manifest"})",
                                                   R"({"completed":50,"digest":"sha256:6a0","status":"pulling 6a0","total":100})",
                                                   R"({"status":"success"})"}));
    // The spaces given around the name are gone from the request.
    EXPECT_EQ(ollama.pull_bodies(), std::vector<std::string>{R"({"model":"llama3.2:3b","stream":true})"});
    EXPECT_EQ(table.size(), 0u);
}

TEST_F(Pull, EachProgressLineReachesThePageAsTheBytesOllamaSent) {
    const std::vector<std::string> lines = {
        R"({"status":"pulling 6a0","total":100,"completed":5,"digest":"sha256:6a0"})",
        R"({ "completed" : 50 , "total":1e2, "status":"pulling 6a0", "note":"caf\u00e9 \/ é"})",
        R"({"status":"verifying sha256 digest"})",
        R"({"status":"success"})",
    };
    // Cut across pieces anywhere (a piece inside one line, or finishing one and holding more),
    // lines between them that are not JSON dropped, nothing relayed after the success.
    std::string stream;
    for (const auto& l : lines) stream += l + "\nnot json\n";
    stream += R"({"status":"after"})" "\n";
    // Width 7 is shorter than any line, so each line spans pieces. With 130, the first piece holds
    // line one (72 bytes), the line that is not JSON, and the first 48 bytes of line two.
    for (const std::size_t width : {7, 50, 130}) {
        SCOPED_TRACE(width);
        channel = std::make_shared<test::RecordingChannel>();
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < stream.size(); at += width) pieces.push_back(stream.substr(at, width));
        ollama.set_pull({200, pieces, fakes::PullPlan::End::Finish, std::chrono::milliseconds(0)});
        EXPECT_EQ(pull(), "true");
        // Spacing, escapes and the number 1e2 must all survive, which parsing and dumping again
        // would not preserve.
        EXPECT_EQ(channel->texts(), lines);
    }
}

TEST_F(Pull, HowAPullFails) {
    struct Case {
        fakes::PullPlan plan;
        std::string expected;
        std::size_t relayed;
    };
    using End = fakes::PullPlan::End;
    // The number is how many messages arrive before the failure: an error line ends the pull
    // without being relayed, and the success after it no longer counts. A stream that finishes
    // without success is told apart from one that is cut. For a bad status the body's error text
    // is used if there is one, otherwise the status number.
    const std::vector<Case> cases = {
        {{200, {"{\"status\":\"pulling\"}\n{\"error\":\"disk full\"}\n{\"status\":\"success\"}\n"}, End::Finish}, "disk full", 1},
        {{200, {"{\"status\":\"pulling\"}\n"}, End::Finish}, "Ollama stopped before the download finished", 1},
        {{200, {"{\"status\":\"pulling\"}\n"}, End::Cut}, "unreachable", 1},
        {{404, {R"({"error":"pull model manifest: file does not exist"})"}, End::Finish},
         "pull model manifest: file does not exist", 0},
        {{500, {"<html>"}, End::Finish}, "HTTP 500", 0},
        {{200, {std::string(kPullLineCap + 1, 'x')}, End::Hold}, "Ollama sent an over-long progress line", 0},
    };
    for (const auto& c : cases) {
        channel = std::make_shared<test::RecordingChannel>();
        ollama.set_pull(c.plan);
        EXPECT_EQ(pull(), c.expected);
        EXPECT_EQ(channel->messages().size(), c.relayed) << c.expected;
    }
    // Taken after the cases above, so an unchanged count shows that bad names are refused before
    // any request.
    const auto sent = ollama.pull_bodies().size();
    EXPECT_EQ(pull("two words"), "invalid model name");
    EXPECT_EQ(pull(""), "invalid model name");
    EXPECT_EQ(ollama.pull_bodies().size(), sent);  // Ollama not contacted
    EXPECT_EQ(table.size(), 0u);
}

TEST_F(Pull, NothingListeningIsUnreachable) {
    PullOptions o;
    o.root = "http://127.0.0.1:1";
    EXPECT_EQ(error_of([&] { loop.run(ollama_pull(loop.http, table, "p", "m", ipc::Channel(1, channel), o)); }),
              "unreachable");
}

TEST_F(Pull, AbortAndAReplacingPullEndTheRunningOneWithFalse) {
    ollama.set_pull({200, {"{\"status\":\"pulling\"}\n"}, fakes::PullPlan::End::Hold});
    std::string first;
    std::thread t([&] { first = pull("m", "same"); });
    // Without this wait the cancel could come before the pull is registered and do nothing, and
    // join would then wait on a stream that is held open.
    ASSERT_TRUE(ollama.wait_pull_started(std::chrono::seconds(10)));
    table.cancel("unknown");  // does nothing
    table.cancel("same");
    t.join();
    EXPECT_EQ(first, "false");

    std::string older, newer;
    std::thread a([&] { older = pull("m", "id"); });
    // Waits up to 5 seconds (500 times 10 ms) for the older pull to register, so that the second
    // one replaces it and not the other way round.
    for (int i = 0; i < 500 && table.size() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread b([&] { newer = pull("m", "id"); });
    // Returns without any cancel: starting a pull under the same id is what ends the older one.
    a.join();
    EXPECT_EQ(older, "false");
    // The replacing pull is still registered and its own abort ends it.
    for (int i = 0; i < 500 && table.size() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The older pull's exit must not have removed the newer one's entry, or this cancel would find
    // nothing and b would never finish.
    table.cancel("id");
    b.join();
    EXPECT_EQ(newer, "false");
    EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace ovik::models
