// The line rules of the speech engine: status words, the cut, the progress figure, the ring,
// line splitting, and the server's command line.
#include <gtest/gtest.h>

#include "support.hpp"
#include "voice/engine_state.hpp"
#include "voice/output_reader.hpp"

namespace ovik::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Feeds text into the speech engine's line functions and compares the resulting state, with no
// child process involved. The state tests give a line to a ServerState or InstallState and read
// back its phase, figures and log; the others cover cleaning a line, the bounded log, splitting
// raw chunks and building the server's arguments. The last test goes through the fixture's engine
// instead, to show which refusal start() gives first and that a refused start leaves the reported
// state alone.
TEST(ServerLine, StatusWordsChangeTheRunsState) {
    struct Case {
        const char* line;
        ServerPhase before;
        ServerPhase after;
        bool loaded;
        bool idle_unloaded;
        std::optional<std::string> error;
    };
    // An error line moves Loading to Ready but leaves Starting as it is, while its text is stored
    // trimmed in both cases. Crashed and Stopped are final here: neither the phase nor the error
    // changes.
    const Case cases[] = {
        {"QEL-STATUS listening 4711", ServerPhase::Starting, ServerPhase::Ready, false, false, {}},
        {"QEL-STATUS loading", ServerPhase::Ready, ServerPhase::Loading, false, false, {}},
        {"QEL-STATUS loaded cpu fp32 1.5", ServerPhase::Loading, ServerPhase::Ready, true, false, {}},
        {"QEL-STATUS unloaded", ServerPhase::Ready, ServerPhase::Ready, false, false, {}},
        {"QEL-STATUS unloaded idle", ServerPhase::Ready, ServerPhase::Ready, false, true, {}},
        {"QEL-STATUS error Couldn't load the model: boom", ServerPhase::Loading, ServerPhase::Ready, false, false,
         "Couldn't load the model: boom"},
        {"QEL-STATUS error  late  ", ServerPhase::Starting, ServerPhase::Starting, false, false, "late"},
        {"QEL-STATUS nonsense", ServerPhase::Starting, ServerPhase::Starting, false, false, {}},
        {"QEL-STATUS", ServerPhase::Starting, ServerPhase::Starting, false, false, {}},  // 10 bytes
        {"QEL-STATUS x", ServerPhase::Ready, ServerPhase::Ready, false, false, {}},     // 12 bytes, unknown word
        {"qel-status loading", ServerPhase::Ready, ServerPhase::Ready, false, false, {}},
        {"plain output", ServerPhase::Starting, ServerPhase::Starting, false, false, {}},
        // Read after the exit was seen: logged only.
        {"QEL-STATUS listening 4711", ServerPhase::Crashed, ServerPhase::Crashed, false, false, {}},
        {"QEL-STATUS error late", ServerPhase::Stopped, ServerPhase::Stopped, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ServerState s;
        s.phase = c.before;
        s.idle_unloaded = true;  // "unloaded" and "loaded" rewrite it; others leave it
        // The flag starts as true, so a line that leaves it alone can be told from one that writes
        // false. For lines outside these two prefixes the table's idle_unloaded column is not
        // consulted; "loading" is one of them, as it differs from "loaded" after "load".
        const bool rewrites = std::string_view(c.line).starts_with("QEL-STATUS unloaded") ||
                              std::string_view(c.line).starts_with("QEL-STATUS loaded");
        apply_server_line(s, c.line);
        EXPECT_EQ(s.phase, c.after);
        EXPECT_EQ(s.loaded, c.loaded);
        EXPECT_EQ(s.idle_unloaded, rewrites ? c.idle_unloaded : true);
        EXPECT_EQ(s.error, c.error);
        // The log keeps the line as it came, so the doubled and trailing spaces of the "late" row
        // are still there although the stored error is trimmed.
        EXPECT_EQ(s.log.copy(), std::vector<std::string>{c.line});
    }
}

TEST(ServerLine, LoadingClearsAnEarlierError) {
    ServerState s;
    s.phase = ServerPhase::Loading;
    apply_server_line(s, "QEL-STATUS error no weights");
    ASSERT_EQ(s.error, "no weights");
    // The error line has already taken the phase from Loading to Ready, so the Loading expected
    // below comes from this line and not from the starting value.
    apply_server_line(s, "QEL-STATUS loading");
    EXPECT_FALSE(s.error);
    EXPECT_EQ(s.phase, ServerPhase::Loading);
}

TEST(CleanLine, TrimsDecodesAndCutsAtFiveHundredCharacters) {
    EXPECT_EQ(clean_line("  hello \t"), "hello");
    EXPECT_EQ(clean_line("   "), "");
    // The byte 0xFF can't occur in UTF-8 and becomes U+FFFD, which is EF BF BD. The literals are
    // split because "b" is a hex digit and would otherwise be read as part of the escape.
    EXPECT_EQ(clean_line("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    // The limit counts characters, not bytes: 499 x's and one two-byte character make 500
    // characters in 501 bytes. A cut at 500 bytes would leave half a character at the end.
    const std::string long_line = std::string(499, 'x') + "\xC3\xA9" + "tail";
    const std::string cut = clean_line(long_line);
    EXPECT_EQ(cut, std::string(499, 'x') + "\xC3\xA9");
}

TEST(InstallLine, TheFigureBeforeTheBarSetsTheFraction) {
    struct Case {
        const char* line;
        std::optional<double> fraction;
    };
    // The number must stand directly before "%|", and the first such place wins: "a 7%| then 9%|"
    // gives 0.07. A figure above 100 is dropped rather than clamped, so 120 leaves the fraction
    // unset.
    const Case cases[] = {
        {"model.safetensors:  37%|###  | 37/100", 0.37},
        {"45%|", 0.45},
        {"x: 120%|####|", std::nullopt},
        {"100%|done", 1.0},
        {"no bar here 50%", std::nullopt},
        {"%| nothing before", std::nullopt},
        {"a 7%| then 9%|", 0.07},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        InstallState s;
        apply_install_line(s, c.line);
        EXPECT_EQ(s.fraction, c.fraction);
        // The last line and the log are filled even when the line holds no usable figure.
        EXPECT_EQ(s.last, c.line);
        EXPECT_EQ(s.log.size(), 1u);
    }
}

TEST(LogRing, TheThreeHundredAndFirstLinePushesOutTheOldest) {
    LogRing ring;
    for (int i = 1; i <= 301; ++i) ring.push("line " + std::to_string(i));
    const auto lines = ring.copy();
    ASSERT_EQ(lines.size(), 300u);
    EXPECT_EQ(lines.front(), "line 2");
    EXPECT_EQ(lines.back(), "line 301");
}

TEST(LineSplitter, EveryLineEndEndsALineAndAnEndlessLineIsCapped) {
    std::vector<std::string> lines;
    const LineHandler take = [&](std::string_view l) { lines.emplace_back(l); };
    LineSplitter split;
    // "\r" and "\n" each end a line, so "\r\n" yields "a" and then an empty line. The "b" stays
    // pending and joins the "c" of the next chunk to give "bc".
    split.feed("a\r\nb", take);
    split.feed("c\rd", take);
    // "d" has no line end, so it is handed over only when finish() is called.
    split.finish(take);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "bc", "d"}));

    lines.clear();
    LineSplitter endless;
    const std::string chunk(8192, 'z');
    for (int i = 0; i < 20; ++i) endless.feed(chunk, take);  // 160 KiB without a line end
    endless.feed("\n", take);
    ASSERT_EQ(lines.size(), 1u);
    // What exceeds the cap is dropped, not passed on as a second line: the one line end after
    // 163840 bytes yields a single line of exactly the cap's length.
    EXPECT_EQ(lines[0].size(), kPendingLineCap);
}

TEST(ServerArgs, TheCommandLineAfterTheInterpreter) {
    const EnginePaths p = engine_paths("/data");
    EXPECT_EQ(server_args(p, Variant::Turbo, 4711, "bf16", 1440),
              (std::vector<std::string>{"-I", "-u", "/data/engines/chatterbox/server/chatterbox_server.py",
                                        "--variant", "turbo", "--port", "4711", "--cache-dir",
                                        "/data/engines/chatterbox/voices", "--dtype", "bf16", "--idle-minutes",
                                        "1440", "--preload"}));
    // Turbo runs from the "tts" environment and Flash from its own, while the weights marker
    // carries the variant's name. One environment can therefore serve a variant whose weights are
    // still absent.
    EXPECT_EQ(p.python(Variant::Turbo), "/data/engines/chatterbox/tts/venv/bin/python");
    EXPECT_EQ(p.python(Variant::Flash), "/data/engines/chatterbox/flash/venv/bin/python");
    EXPECT_EQ(p.weights_marker(Variant::Original), "/data/engines/chatterbox/hf/qel-original.ok");
}

using StartArgs = test::EngineFixture;

TEST_F(StartArgs, ArgumentsAreCheckedBeforeAnythingElse) {
    struct Case {
        const char* variant;
        const char* dtype;
        std::uint32_t idle;
        const char* failure;
    };
    // Nothing is installed at this point, so "notinstalled" means the arguments passed, and
    // "invalid" shows that they are checked first. 1440 idle minutes is the highest accepted
    // value, and variant names are case-sensitive.
    const Case cases[] = {
        {"original", "fp32", 1440, "notinstalled"},
        {"flash", "bf16", 0, "notinstalled"},
        {"original", "fp32", 1441, "invalid"},
        {"original", "fp16", 0, "invalid"},
        {"Original", "fp32", 0, "invalid"},
        {"all", "fp32", 0, "invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " " + c.dtype + " " + std::to_string(c.idle));
        EXPECT_EQ(test::failure_of([&] { engine->start(c.variant, c.dtype, c.idle); }), c.failure);
    }
    // The environment without the variant's weights is not installed either.
    test::put_file(paths.env_marker(Variant::Original));
    test::put_file(paths.python(Variant::Original));
    EXPECT_EQ(test::failure_of([&] { engine->start("original", "fp32", 0); }), "notinstalled");
    const auto srv = server();
    // The refused starts leave no port or token behind. The comparison is on the dumped text, so
    // the order of the keys counts as well.
    EXPECT_EQ(srv.dump(), R"({"phase":"idle","port":0,"token":"","dtype":"","loaded":false,"idleUnloaded":false})");
    EXPECT_EQ(install().dump(), R"({"phase":"idle","last":""})");
}

}  // namespace
}  // namespace ovik::voice
