// The installer on the stand-in uv tool and the real server script's download mode: the
// steps' command lines and environments, skipping what is on disk, cancel, failures, and the
// uv download from the loopback code host.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/code_host.hpp"
#include "support.hpp"
#include "support/proc_stat.hpp"
#include "voice/install_steps.hpp"
#include "voice/uv_fetch.hpp"

namespace ovik::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::eventually;
using test::process_alive;
using test::put_file;


struct Installer : test::EngineFixture {
    void SetUp() override {
        // The stand-in records every UV_ and HF_ variable it sees: those of the machine running
        // the tests would stand beside the installer's own.
        std::vector<std::string> inherited;
        // The names are copied first and removed in a second loop, because unsetenv() alters the
        // very array that this loop walks.
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            if (entry.starts_with("UV_") || entry.starts_with("HF_")) inherited.emplace_back(entry.substr(0, entry.find('=')));
        }
        for (const auto& name : inherited) ::unsetenv(name.c_str());
        ::setenv("VIRTUAL_ENV", "/somewhere/else", 1);
        fs::create_directories(paths.uv_dir());
        // With the tool already in place the installer has no need to download it, so these tests
        // begin at the Python step.
        fs::copy_file(test::kFakeUv, paths.uv());
        control({});
    }
    void control(nlohmann::json c) {
        // For control({}) the argument is a null value, which this indexed write turns into an
        // object. The whole file is rewritten each time, so control({}) also withdraws an earlier
        // "hang" or "fail".
        c["stand_ins"] = test::kSpeechModels.string();
        put_file(paths.uv_dir() / "fake_uv.json", c.dump());
    }
    // Returns the recorded uv commands in order and deletes the record, so the next call sees only
    // what ran since. Skipping a call would mix the commands of two installs.
    std::vector<nlohmann::json> calls() {
        std::vector<nlohmann::json> out;
        std::istringstream in(test::file_text(paths.uv_dir() / "calls.jsonl"));
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        fs::remove(paths.uv_dir() / "calls.jsonl");
        return out;
    }
    // Picks the log lines that announce a step, marked by "> ". The log starts afresh with an
    // install, so these belong to the latest one.
    std::vector<std::string> shown_steps() {
        std::vector<std::string> out;
        for (const auto& l : engine->logs("install"))
            if (l.starts_with("> ")) out.push_back(l);
        return out;
    }
    // Runs the install on another thread and folds its three outcomes into one string: "true" for
    // finished, "false" for cancelled, otherwise the failure word from the exception. The variant
    // is captured by value, so the string outlives the caller's argument for as long as the
    // install runs.
    std::future<std::string> install_async(const std::string& variant) {
        return std::async(std::launch::async, [this, variant] {
            try {
                return std::string(loop.run(engine->install(variant)) ? "true" : "false");
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        });
    }
    std::string install_now(const std::string& variant) { return install_async(variant).get(); }
};

TEST_F(Installer, AFreshInstallRunsTheFourStepsAsWritten) {
    // The old content is longer than the new, so a write that didn't shorten the file would leave
    // a tail and fail the comparison below.
    put_file(paths.overrides(Variant::Original), "stale content that is longer than thirty-one bytes");
    ASSERT_EQ(install_now("original"), "true");
    const std::string root = paths.root.string();
    const auto c = calls();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0]["argv"], nlohmann::json({"python", "install", "3.11", "--no-bin", "--no-registry"}));
    EXPECT_EQ(c[1]["argv"], nlohmann::json({"venv", root + "/tts/venv", "--python", "3.11", "--managed-python"}));
    // Arguments are compared one by one, so "setuptools<81" has to arrive as a single argument
    // with its "<" intact.
    EXPECT_EQ(c[2]["argv"],
              nlohmann::json({"pip", "install", "--python", root + "/tts/venv/bin/python", "--override",
                              root + "/tts/overrides.txt", "--extra-index-url", "https://download.pytorch.org/whl/cu128",
                              "--index-strategy", "unsafe-best-match", "chatterbox-tts", "soundfile", "setuptools<81"}));
    const nlohmann::json uv_env = {{"UV_PYTHON_INSTALL_DIR", root + "/python"},
                                   {"UV_CACHE_DIR", root + "/tts/cache"},
                                   {"UV_NO_CONFIG", "1"},
                                   {"UV_NO_PROGRESS", "1"},
                                   {"NO_COLOR", "1"}};
    for (const auto& call : c) {
        // The recorded set is compared whole, so an extra variable fails the test just as a
        // missing one does. That is why SetUp clears the inherited ones.
        EXPECT_EQ(call["env"], uv_env);  // VIRTUAL_ENV is taken out
        EXPECT_EQ(call["cwd"], root + "/uv");
    }
    EXPECT_EQ(test::file_text(paths.overrides(Variant::Original)), "torch==2.8.0\ntorchaudio==2.8.0\n");
    // "torch==2.8.0" and its line end take 13 bytes, "torchaudio==2.8.0" and its line end 18,
    // which makes 31.
    EXPECT_EQ(kOverrides.size(), 31u);
    EXPECT_TRUE(fs::exists(paths.env_marker(Variant::Original)));
    EXPECT_TRUE(fs::exists(paths.weights_marker(Variant::Original)));
    EXPECT_TRUE(fs::exists(paths.hub() / "models--ResembleAI--chatterbox" / "snapshots" / "fake" / "conds.pt"));
    const auto shown = shown_steps();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[3], "> " + root + "/tts/venv/bin/python -I -u " + root +
                            "/server/chatterbox_server.py --variant original --download");
    // The last line is the download's, from whichever of its two pipes was read last.
    auto finished = install();
    const std::string last = finished["last"];
    EXPECT_TRUE(last == "QEL-STATUS downloaded" || last.find("%|") != std::string::npos) << last;
    finished.erase("last");
    EXPECT_EQ(finished.dump(), R"({"phase":"done","variant":"original"})");

    // A second variant of the environment only downloads its weights.
    ASSERT_EQ(install_now("turbo"), "true");
    // Turbo shares the "tts" environment that the first install completed, so uv isn't called and
    // the one step shown is the weights download.
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(shown_steps().size(), 1u);
    EXPECT_TRUE(fs::exists(paths.weights_marker(Variant::Turbo)));
    // A complete variant runs nothing.
    ASSERT_EQ(install_now("original"), "true");
    // Even an install with nothing to do empties the log and ends in "done", so the earlier
    // install's lines don't linger.
    EXPECT_TRUE(engine->logs("install").empty());
    EXPECT_EQ(install()["phase"], "done");
}

TEST_F(Installer, CancelInThePackagesStepLeavesNoProcessAndTheNextInstallResumes) {
    control({{"hang", "pip"}});
    auto running = install_async("original");
    const fs::path pid_file = paths.uv_dir() / "hang.pid";
    // The file can exist a moment before the process id is written into it, so the wait is for
    // content too; std::stoi would throw on an empty string.
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && !test::file_text(pid_file).empty(); }));
    const pid_t pid = std::stoi(test::file_text(pid_file));
    EXPECT_EQ(install()["phase"], "packages");
    // The refusal applies to a variant with a different environment as well: one install at a time
    // for the whole engine.
    EXPECT_EQ(install_now("flash"), "busy");
    // Nothing is removed while an install runs, even of another variant.
    plant(Variant::Flash);
    EXPECT_EQ(test::failure_of([&] { loop.run(engine->remove("flash")); }), "busy");
    EXPECT_TRUE(fs::exists(paths.weights_marker(Variant::Flash)));
    engine->install_cancel();
    EXPECT_EQ(running.get(), "false");
    // Checked straight after the install returns, without polling: the step's process has to be
    // gone before the cancelled install reports back.
    EXPECT_FALSE(process_alive(pid));
    EXPECT_EQ(install().dump(), R"({"phase":"cancelled","variant":"original","last":"fake uv pip"})");
    // Throws away the record of the cancelled run, so the count below covers the resumed install
    // alone.
    calls();

    fs::remove(pid_file);
    control({});
    ASSERT_EQ(install_now("original"), "true");
    const auto c = calls();
    // The environment made before the cancel is kept, so the "venv" command is skipped. The Python
    // step is issued again, and the packages step starts over because it never completed.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0]["argv"][0], "python");
    EXPECT_EQ(c[1]["argv"][0], "pip");
}

TEST_F(Installer, AFailingStepEndsTheInstallWithItsOutputInTheLog) {
    control({{"fail", "python"}});
    EXPECT_EQ(install_now("flash"), "step");
    auto failed = install();
    // The step printed on both pipes: the last line is from whichever was read last.
    const std::string last = failed["last"];
    EXPECT_TRUE(last == "error: python failed" || last == "fake uv python") << last;
    failed.erase("last");
    EXPECT_EQ(failed.dump(), R"({"phase":"failed","variant":"flash","error":"step"})");
    const auto log = engine->logs("install");
    // The order of the two pipes isn't fixed, so the line is searched for anywhere in the log.
    EXPECT_NE(std::find(log.begin(), log.end(), "fake uv python"), log.end());
    // Without the marker, a half-made environment isn't taken for an installed one.
    EXPECT_FALSE(fs::exists(paths.env_marker(Variant::Flash)));
    EXPECT_EQ(install_now("nonsense"), "invalid");
}

TEST_F(Installer, AWeightsDownloadThatFailsIsAStepAndCancelAfterTheStepStillFinishes) {
    ::setenv("FAKE_HF_FAIL", "hub unreachable", 1);
    EXPECT_EQ(install_now("original"), "step");
    const auto log = engine->logs("install");
    // The script's own status line reaches the install log unchanged, so the cause can be read
    // there while the failure word stays the general "step".
    EXPECT_NE(std::find(log.begin(), log.end(), "QEL-STATUS error Couldn't download the model: hub unreachable"),
              log.end());
    ::unsetenv("FAKE_HF_FAIL");
    // The install that follows must clear this flag when it begins; if it were carried over, the
    // result would be "false".
    engine->install_cancel();  // with no install running only the flag is set
    EXPECT_EQ(install_now("original"), "true");
}

TEST_F(Installer, AServerOfTheSameEnvironmentBlocksTheInstall) {
    plant(Variant::Original);
    // A shell script takes the interpreter's place: it reports listening and then becomes a long
    // sleep. "exec" keeps the same process id, so stop() acts on the sleeping process itself and
    // not on a shell with a child.
    put_file(paths.python(Variant::Original), "#!/bin/sh\necho 'QEL-STATUS listening 1'\nexec sleep 60\n");
    fs::permissions(paths.python(Variant::Original), fs::perms::owner_all);
    engine->start("original", "fp32", 0);
    // Turbo and the running Original use the same environment, and installing into it would change
    // files under a live server.
    EXPECT_EQ(install_now("turbo"), "running");
    engine->stop();
}

// --- the uv tool ---

struct UvFetch : test::EngineFixture {
    fakes::FakeCodeHost host;
    void SetUp() override {
        auto o = options();
        o.code_host = host.endpoints();
        o.uv_repo = "owner/engine";
        o.uv_download_prefix = host.endpoints().web_origin + "/owner/engine/releases/download/";
        // The fixture's engine is replaced before a test uses it, so lookups and downloads go to
        // the loopback host. The prefix set above is the address under which a release file is
        // accepted.
        engine = std::make_unique<voice::SpeechEngine>(loop.rt, loop.http, o);
    }
    // The archive holds the stand-in tool, so the install goes on with it.
    std::string uv_archive() {
        // The tool sits inside a folder named after the target, not at the top of the archive.
        // Call this once per test: copy_file() refuses to overwrite the copy from an earlier call.
        const fs::path work = dir / "pack" / "uv-x86_64-unknown-linux-gnu";
        fs::create_directories(work);
        fs::copy_file(test::kFakeUv, work / "uv");
        // "-C" makes tar enter the "pack" folder first, so the entries begin with the target's
        // folder and not with the temporary path.
        const std::string cmd = "tar -czf '" + (dir / "uv.tar.gz").string() + "' -C '" + (dir / "pack").string() +
                                "' uv-x86_64-unknown-linux-gnu";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return test::file_text(dir / "uv.tar.gz");
    }
    std::string install_now(const std::string& variant) {
        try {
            return loop.run(engine->install(variant)) ? "true" : "false";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
};

TEST_F(UvFetch, TheToolIsDownloadedCheckedUnpackedAndMadeExecutable) {
    struct Case {
        const char* what;
        fakes::FakeRelease::Digest digest;
        bool corrupt;
        const char* result;
    };
    // The failures come first on purpose: once a case succeeds, the tool is on disk and a later
    // install would have no download to test. The bad archive carries a matching digest, so it
    // passes that check and fails at unpacking.
    const Case cases[] = {
        {"wrong digest", fakes::FakeRelease::Digest::Wrong, false, "digest"},
        {"no digest", fakes::FakeRelease::Digest::Missing, false, "nodigest"},
        {"not an archive", fakes::FakeRelease::Digest::Good, true, "unpack"},
        {"upper-case digest", fakes::FakeRelease::Digest::GoodUpperCase, false, "true"},
    };
    const std::string archive = uv_archive();
    fs::create_directories(paths.uv_dir());
    test::put_file(paths.uv_dir() / "fake_uv.json", nlohmann::json{{"stand_ins", test::kSpeechModels.string()}}.dump());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fakes::FakeRelease r;
        r.asset_name = "uv-x86_64-unknown-linux-gnu.tar.gz";
        r.body = c.corrupt ? std::string("not a tar archive") : archive;
        r.digest = c.digest;
        host.publish(r);
        EXPECT_EQ(install_now("flash"), c.result);
        // The part file must be gone after success and after failure alike.
        EXPECT_FALSE(fs::exists(paths.uv_dir() / (r.asset_name + ".part")));
        if (std::string_view(c.result) == "true") {
            EXPECT_EQ(test::file_text(paths.uv()), test::file_text(test::kFakeUv));
            EXPECT_EQ(fs::status(paths.uv()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
            EXPECT_FALSE(fs::exists(paths.uv_new()));
            EXPECT_TRUE(fs::exists(paths.weights_marker(Variant::Flash)));
        } else {
            EXPECT_FALSE(fs::exists(paths.uv()));
            EXPECT_EQ(install()["phase"], "failed");
            EXPECT_EQ(install()["error"], c.result);
        }
    }
    // Four cases, three fetches: the release without a digest is turned down before its file is
    // requested.
    EXPECT_EQ(host.file_requests(), 3u);  // no file is fetched without a digest
}

TEST_F(UvFetch, AFailedLookupOrARedirectAwayIsANetworkFailure) {
    host.fail_api(500);
    EXPECT_EQ(install_now("original"), "network");
    fakes::FakeRelease r;
    r.asset_name = "uv-x86_64-unknown-linux-gnu.tar.gz";
    r.body = uv_archive();
    r.route = fakes::FakeRelease::Route::RedirectElsewhere;
    host.publish(r);
    EXPECT_EQ(install_now("original"), "network");
    // The redirect leads away from the accepted address and isn't followed to a file, so the host
    // counts no file request.
    EXPECT_EQ(host.file_requests(), 0u);
}

TEST_F(UvFetch, ACancelDuringTheDownloadDeletesThePartFile) {
    fakes::FakeRelease r;
    r.asset_name = "uv-x86_64-unknown-linux-gnu.tar.gz";
    // Adds 9 MiB of zeros, 9437184 bytes, to the archive. The install is cancelled before
    // unpacking, so it doesn't matter that the archive is padded.
    r.body = uv_archive() + std::string(9u << 20, '\0');  // large enough to be held half way
    r.hold_half_way = true;
    r.state_size = false;
    host.publish(r);
    auto running = std::async(std::launch::async, [this] { return install_now("original"); });
    const fs::path part = paths.uv_dir() / (r.asset_name + ".part");
    // Waiting for bytes on disk places the cancel in the middle of the transfer and not before it.
    ASSERT_TRUE(eventually([&] { return fs::exists(part) && fs::file_size(part) > 0; }));
    EXPECT_EQ(install()["phase"], "uv");
    EXPECT_FALSE(install().contains("fraction"));  // the release gives no size
    // The cancel has to come before release_body(); the other way round, the download could finish
    // first and the install would move on to the next step.
    engine->install_cancel();
    host.release_body();
    EXPECT_EQ(running.get(), "false");
    EXPECT_EQ(install()["phase"], "cancelled");
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(paths.uv()));
}

TEST(PickUvAsset, TheAssetOfThisTargetOnTheProjectsReleaseFiles) {
    const std::string prefix = "https://github.com/astral-sh/uv/releases/download/";
    const std::string digest = "sha256:" + std::string(64, 'A');
    // Wraps one asset in the shape of a release reply. The explicit array() keeps the one-element
    // list an array, which plain braces around a single JSON value don't guarantee.
    auto release = [&](nlohmann::json asset) { return nlohmann::json{{"assets", nlohmann::json::array({asset})}}; };
    const nlohmann::json good = {{"name", "uv-x86_64-unknown-linux-gnu.tar.gz"},
                                 {"browser_download_url", prefix + "0.9.0/uv-x86_64-unknown-linux-gnu.tar.gz"},
                                 {"digest", digest},
                                 {"size", 1234}};
    struct Case {
        const char* what;
        nlohmann::json release;
        std::string os, cpu;
        std::string result;  // failure word, or the size
    };
    nlohmann::json elsewhere = good;
    elsewhere["browser_download_url"] = "https://evil.example/uv.tar.gz";
    nlohmann::json no_digest = good;
    no_digest.erase("digest");
    nlohmann::json short_digest = good;
    short_digest["digest"] = "sha256:abc";
    nlohmann::json no_size = good;
    no_size.erase("size");
    nlohmann::json negative = good;
    negative["size"] = -5;
    // The first asset with the right name decides. Its address is outside the prefix, so the
    // result is "noasset" even though a usable entry follows.
    nlohmann::json two = {{"assets", nlohmann::json::array({elsewhere, good})}};
    // A missing or negative size becomes 0 and isn't a failure, whereas a digest of the wrong
    // length counts as none. Windows on x86_64 is a known target, so it gets "noasset" for lack of
    // its zip, while an unknown pair gets "unsupported".
    const Case cases[] = {
        {"good", release(good), "linux", "x86_64", "1234"},
        {"no size", release(no_size), "linux", "x86_64", "0"},
        {"negative size", release(negative), "linux", "x86_64", "0"},
        {"elsewhere", release(elsewhere), "linux", "x86_64", "noasset"},
        {"only the first of the name counts", two, "linux", "x86_64", "noasset"},
        {"no digest", release(no_digest), "linux", "x86_64", "nodigest"},
        {"short digest", release(short_digest), "linux", "x86_64", "nodigest"},
        {"no assets", nlohmann::json::object(), "linux", "x86_64", "noasset"},
        {"other cpu", release(good), "linux", "aarch64", "unsupported"},
        {"other os", release(good), "macos", "x86_64", "unsupported"},
        {"windows wants its zip", release(good), "windows", "x86_64", "noasset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string got;
        try {
            const UvAsset a = pick_uv_asset(c.release, c.os, c.cpu, prefix);
            // The digest comes back without its "sha256:" prefix and in lower case, ready to
            // compare with a computed one; the input has 64 capital A's.
            EXPECT_EQ(a.digest, std::string(64, 'a'));
            got = std::to_string(a.size);
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.result);
    }
}

}  // namespace
}  // namespace ovik::voice
