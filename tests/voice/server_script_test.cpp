// The speech server script under Python 3.11 in a real virtual environment with the stand-in
// model packages, started by the supervisor and called by a real HTTP client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "support.hpp"

namespace ovik::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::eventually;
using test::http_call;

struct Script : test::EngineFixture {
    fs::path tts_log = dir / "tts.log";
    std::uint16_t port = 0;
    std::string token;

    void SetUp() override { ::setenv("FAKE_TTS_LOG", tts_log.c_str(), 1); }

    // Returns once the server is ready and its model has either loaded or reported an error, so a
    // failed load counts as started too. Another idle limit than the default 0 is passed on to the
    // engine.
    void start(Variant v, std::uint32_t idle_minutes = 0) {
        plant(v);
        test::make_venv(paths.venv(v));
        // The program picks a free port and the child binds it a moment later: on a machine
        // busy with other tests' connections another socket can take it in between. Only that
        // start is tried again.
        for (int attempt = 0;; ++attempt) {
            // A retry gets its own port and token, so both are taken again from this reply and not
            // kept from the failed attempt.
            const auto started = engine->start(variant_name(v), "fp32", idle_minutes);
            port = started["port"];
            token = started["token"];
            bool port_taken = false;
            ASSERT_TRUE(eventually([&] {
                const auto s = server();
                // Only a crash with this message allows another try. After a different crash the
                // wait runs out and the test fails with the server's log.
                port_taken = s["phase"] == "crashed" && logged("Address already in use");
                return port_taken || (s["phase"] == "ready" && (s["loaded"] == true || s.contains("error")));
            })) << nlohmann::json(engine->logs("server")).dump();
            // Attempts count from 0, so there are at most three starts; if the third also finds
            // its port taken, the check below fails.
            if (!port_taken || attempt == 2) break;
        }
        ASSERT_EQ(server()["phase"], "ready") << nlohmann::json(engine->logs("server")).dump();
    }
    bool logged(std::string_view text) {
        for (const auto& line : engine->logs("server"))
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // Counts the record's lines by prefix. "generate" also matches the "generate Hello." lines
    // that generated() leaves out, so compare counts rather than expecting zero.
    std::size_t noted(const std::string& prefix) {
        std::size_t n = 0;
        std::istringstream in(test::file_text(tts_log));
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(prefix)) ++n;
        return n;
    }
    // Lists the spoken texts in order, without "Hello.", which no test here sends. The 9 is the
    // length of "generate " with its space.
    std::vector<std::string> generated() {
        std::vector<std::string> out;
        std::istringstream in(test::file_text(tts_log));
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("generate ") && line != "generate Hello.") out.push_back(line.substr(9));
        return out;
    }
    std::string error_of(const test::HttpReply& r) { return nlohmann::json::parse(r.body).value("error", ""); }
    // Makes a mono 16-bit clip at 24000 samples a second with a 300 Hz tone, so no audio file has
    // to be kept beside the tests.
    fs::path clip(const std::string& name, double seconds) {
        const fs::path p = dir / name;
        const std::string cmd = "sox -n -r 24000 -b 16 -c 1 '" + p.string() + "' synth " + std::to_string(seconds) +
                                " sine 300 >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return p;
    }
};

TEST_F(Script, RefusalsComeInTheirOrderWithTheirSentences) {
    start(Variant::Original);
    // Taken after start(), since bringing the server up may itself generate something; the
    // refusals must not raise this number.
    const std::size_t generations = noted("generate");
    struct Case {
        const char* method;
        const char* path;
        bool with_token;
        std::optional<std::string> body;
        long status;
        const char* error;
    };
    const std::string long_text(2001, 'a');
    // The rows also fix the order of the checks. The last body is one byte over 1 MiB and, being
    // all spaces, isn't valid JSON either, yet the answer is 413: size is judged before parsing.
    // The value true has a row of its own because Python counts a bool as an integer.
    const Case cases[] = {
        {"GET", "/health", false, std::nullopt, 401, "This request didn't carry Qel Vevu's token."},
        {"POST", "/speak", false, R"({"voice":"builtin","text":"hi"})", 401, "This request didn't carry Qel Vevu's token."},
        {"GET", "/nowhere", true, std::nullopt, 404, "There's nothing at that address."},
        {"POST", "/nowhere", true, "{}", 404, "There's nothing at that address."},
        {"POST", "/speak", true, "{nope", 400, "The request isn't valid JSON."},
        {"POST", "/speak", true, "[1]", 400, "The request isn't a JSON object."},
        {"POST", "/config", true, R"({"idle_minutes":1441})", 400, "idle_minutes must be a whole number of minutes from 0 to 1440."},
        {"POST", "/config", true, R"({"idle_minutes":-1})", 400, "idle_minutes must be a whole number of minutes from 0 to 1440."},
        {"POST", "/config", true, R"({"idle_minutes":2.5})", 400, "idle_minutes must be a whole number of minutes from 0 to 1440."},
        {"POST", "/config", true, R"({"idle_minutes":true})", 400, "idle_minutes must be a whole number of minutes from 0 to 1440."},
        {"POST", "/speak", true, R"({"voice":"nobody","text":"hi"})", 404, "That voice isn't prepared yet. Send it to /voice first."},
        {"POST", "/speak", true, R"({"voice":"builtin","text":"  "})", 400, "There's no text to speak."},
        {"POST", "/speak", true, R"({"voice":"builtin"})", 400, "There's no text to speak."},
        {"POST", "/speak", true, R"({"voice":"builtin","text":")" + long_text + R"("})", 400,
         "The text is longer than 2000 characters; send it a sentence at a time."},
        {"POST", "/voice", true, R"({"path":"/x"})", 400, "The voice needs an id."},
        {"POST", "/voice", true, R"({"id":"v","path":"/no/such/clip.wav"})", 400, "The reference clip can't be found."},
        {"POST", "/speak", true, std::string(1048577, ' '), 413, "The request is too large."},
    };
    for (const auto& c : cases) {
        // The body is cut to 60 characters, or a failure would print more than a megabyte of
        // spaces.
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.value_or("").substr(0, 60));
        const auto r = http_call(port, c.method, c.path, c.with_token ? token : "", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(error_of(r), c.error);
    }
    EXPECT_EQ(noted("generate"), generations);
    // Sent without a token and still answered: OPTIONS is exempt from the token check that the
    // other methods face.
    const auto options = http_call(port, "OPTIONS", "/speak", "");
    EXPECT_EQ(options.status, 204);
    const auto ok = http_call(port, "POST", "/config", token, R"({"idle_minutes":1440})");
    EXPECT_EQ(ok.status, 200);
    // Parsing and dumping sorts the keys by name, so the comparison doesn't depend on the order in
    // which the server writes them.
    EXPECT_EQ(nlohmann::json::parse(ok.body).dump(),
              R"({"device":"cpu","dtype":"fp32","idle_minutes":1440,"loaded":true,"loading":false,"sr":24000,"variant":"original","version":2})");
}

TEST_F(Script, SpeechIsAWavOfTwoBytesASampleAt24kHz) {
    start(Variant::Original);
    EXPECT_EQ(noted("load original"), 1u);
    const auto r = http_call(port, "POST", "/speak", token, R"({"voice":"builtin","text":"one two three"})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "audio/wav");
    // A 44-byte header, then 2400 samples of two bytes for each of the three words: 44 + 14400 =
    // 14444 bytes.
    EXPECT_EQ(r.body.size(), 44u + 2u * 3u * 2400u);
    EXPECT_EQ(r.body.substr(0, 4), "RIFF");
    // Exactly 2000 characters, the longest text accepted; the refusal test sends 2001.
    const std::string text2000 = std::string(1999, 'a') + "b";
    EXPECT_EQ(http_call(port, "POST", "/speak", token, R"({"voice":"builtin","text":")" + text2000 + R"("})").status, 200);
    const auto lines = engine->logs("server");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "QEL-STATUS loading"), lines.end());
}

TEST_F(Script, AClipIsAnalysedOnceAndFlashHasNoBuiltInVoice) {
    start(Variant::Flash);
    const auto builtin = http_call(port, "POST", "/speak", token, R"({"voice":"builtin","text":"hi"})");
    EXPECT_EQ(builtin.status, 400);
    EXPECT_EQ(error_of(builtin), "This variant has no built-in voice, so it needs a reference clip.");
    const fs::path wav = clip("me.wav", 1.0);
    // 0.501 here and 0.499 in the next request both round to 0.5, so the second finds the first
    // one's analysis in memory. The id and path are the same in both.
    const std::string body = R"({"id":"me","path":")" + wav.string() + R"(","exaggeration":0.501})";
    const auto first = http_call(port, "POST", "/voice", token, body);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(nlohmann::json::parse(first.body)["source"], "analyzed");
    const auto again = http_call(port, "POST", "/voice", token,
                                 R"({"id":"me","path":")" + wav.string() + R"(","exaggeration":0.499})");
    EXPECT_EQ(nlohmann::json::parse(again.body)["source"], "memory");
    EXPECT_EQ(noted("analyse"), 1u);
    EXPECT_EQ(http_call(port, "POST", "/speak", token, R"({"voice":"me","text":"hello you"})").status, 200);
    // Speaking with the prepared voice reuses its analysis, so the count stays at one.
    EXPECT_EQ(noted("analyse"), 1u);
    // The analysis is also on disk for the next run.
    EXPECT_FALSE(fs::is_empty(paths.voices()));
}

TEST_F(Script, ConcurrentLinesAreSpokenInArrivalOrderAndAHungUpOneIsSkipped) {
    ::setenv("FAKE_TTS_GEN_DELAY", "0.6", 1);
    start(Variant::Original);
    // With 0.6 s a line and 0.3 s between requests, the first line ends at about 0.6 s, the second
    // at 1.2 s and the third at 1.8 s. The fourth request is sent at about 0.9 s and gives up at
    // 1.2 s, well before its turn.
    std::vector<std::future<long>> replies;
    for (const char* text : {"first", "second", "third"}) {
        replies.push_back(std::async(std::launch::async, [this, text] {
            return http_call(port, "POST", "/speak", token, std::string(R"({"voice":"builtin","text":")") + text + "\"}").status;
        }));
        // Arrival order is what the lock keeps; a wide gap keeps a loaded machine from swapping two.
        std::this_thread::sleep_for(300ms);
    }
    // This one gives up while it waits its turn.
    const auto gave_up = http_call(port, "POST", "/speak", token, R"({"voice":"builtin","text":"never"})", 300);
    // Status 0 means that no reply arrived within the 300 ms limit.
    EXPECT_EQ(gave_up.status, 0);
    for (auto& r : replies) EXPECT_EQ(r.get(), 200);
    // The server comes to the abandoned request after the third line, and its log line travels
    // through a pipe, so this has to be polled for.
    ASSERT_TRUE(eventually([&] {
        const auto lines = engine->logs("server");
        return std::find(lines.begin(), lines.end(), "skipped a line whose request was cancelled") != lines.end();
    }));
    EXPECT_EQ(generated(), (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(Script, AnIdleUnloadIsFollowedByAReload) {
    ::setenv("QEL_CHATTERBOX_IDLE_TICK", "0.1", 1);
    ::setenv("QEL_CHATTERBOX_MINUTE_SECONDS", "0.5", 1);
    // The limit is one idle minute, which the settings above shorten so that the unload comes
    // within the test's wait.
    start(Variant::Turbo, 1);
    ASSERT_TRUE(eventually([&] { return server()["idleUnloaded"] == true; }));
    EXPECT_EQ(server()["loaded"], false);
    // An unload drops the model but not the server: the phase stays "ready" and the port keeps
    // answering.
    EXPECT_EQ(server()["phase"], "ready");
    EXPECT_EQ(http_call(port, "POST", "/speak", token, R"({"voice":"builtin","text":"back again"})").status, 200);
    // One load at the start and one caused by the request, which waited for the reload and still
    // got its speech.
    EXPECT_EQ(noted("load turbo"), 2u);
    // The HTTP reply can arrive before the engine has read the matching status line, so the state
    // is polled.
    EXPECT_TRUE(eventually([&] { return server()["loaded"] == true && server()["idleUnloaded"] == false; }));
}

TEST_F(Script, AFailedLoadIsReportedAndTheServerKeepsServing) {
    struct Case {
        const char* fail;
        const char* sentence;
    };
    const Case cases[] = {
        {"import", "Chatterbox isn't installed correctly: No module named 'perth'"},
        {"oom", "The graphics card ran out of memory while loading the model. Close other programs that use it and try again."},
        {"no weights here", "Couldn't load the model: no weights here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail);
        ::setenv("FAKE_TTS_LOAD_FAIL", c.fail, 1);
        start(Variant::Original);
        // The sentence in the engine's state and the one in the HTTP reply below must be
        // identical, so the user reads the same reason in both places.
        EXPECT_EQ(server()["error"], c.sentence);
        // An unknown voice is refused before any load is tried.
        EXPECT_EQ(http_call(port, "POST", "/speak", token, R"({"voice":"x","text":"hi"})").status, 404);
        const auto r = http_call(port, "POST", "/speak", token, R"({"voice":"builtin","text":"hi"})");
        // The request tries the load again, fails again and gets a 500, while the process stays up
        // to answer it.
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(error_of(r), c.sentence);
        engine->stop();
        // stop() can return before the process has ended. The wait keeps the removal below from
        // deleting the environment under a live server.
        ASSERT_TRUE(eventually([&] { return server()["phase"] == "stopped"; }));
        // The next case builds its environment from nothing, as start() calls make_venv() again
        // for the same path.
        fs::remove_all(paths.venv(Variant::Original));
    }
}

}  // namespace
}  // namespace ovik::voice
