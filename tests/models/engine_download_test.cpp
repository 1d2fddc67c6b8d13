// The engine download against the loopback code host: the versioned folder, the execute bits,
// the digest check, cancel, busy, redirects and progress.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <thread>

#include "fakes/code_host.hpp"
#include "models/engine_download.hpp"
#include "models/koboldcpp_release.hpp"
#include "support.hpp"
#include "support/http_loop.hpp"

namespace ovik::models {
namespace {

using fakes::FakeRelease;
using test::failure_of;
using test::tree;
using test::MiB;

// Builds a body whose bytes run 7, 138, 13 and so on. As 131 is odd, 256 bytes in a row hold 256
// different values, so lost or swapped pieces show up in a comparison where a body of one repeated
// byte would hide them.
std::string body_of(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
    return s;
}

// Each test gets its own host, scratch folder and flags. Runs within one test share them, which is
// what the checks on a present version, on a leftover cancel flag and on a second download rely
// on.
struct EngineDownload : ::testing::Test {
    test::HttpLoop loop;
    fakes::FakeCodeHost host;
    test::ScratchDir dir;
    DownloadFlags flags;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> messages;
    std::filesystem::path engines() const { return dir / "engines/koboldcpp"; }

    // Returns the version on success and nullopt after a cancel; other failures leave as
    // exceptions. The extra sink is called after the message is stored, so a test can act on a
    // message and still find it in the list.
    std::optional<std::string> run(ProgressSink extra = {}) {
        return loop.run(koboldcpp_download(loop.http, host.endpoints(), false, engines(), flags,
                                           [&, extra](std::uint64_t d, std::uint64_t t) {
                                               messages.emplace_back(d, t);
                                               if (extra) extra(d, t);
                                           }));
    }
};

TEST_F(EngineDownload, LandsInItsVersionFolderAndIsExecutable) {
    FakeRelease r;
    r.body = body_of(9 * MiB);
    host.publish(r);
    // An older version already lies beside the new one. The tree comparison below shows that the
    // download leaves it alone.
    test::put_file(engines() / "1.90/koboldcpp-linux-x64-nocuda", "old");

    EXPECT_EQ(run(), "1.98.1");
    const auto engine = engines() / "1.98.1/koboldcpp-linux-x64-nocuda";
    EXPECT_EQ(test::file_text(engine), r.body);
    struct stat st {};
    ASSERT_EQ(::stat(engine.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits as well, so the mode must be exactly 0755 and not
    // merely executable.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(tree(engines()), (std::set<std::string>{"1.90/", "1.90/koboldcpp-linux-x64-nocuda", "1.98.1/",
                                                      "1.98.1/koboldcpp-linux-x64-nocuda"}));
    // Nine MiB pass the 4 MiB and the 8 MiB marks, hence two messages. The end of the download
    // sends none of its own.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_GE(messages[0].first, 4 * MiB);
    EXPECT_GE(messages[1].first, 8 * MiB);
    EXPECT_EQ(messages[1].second, r.body.size());

    // Present already: the lookup alone, no file request, no progress.
    messages.clear();
    EXPECT_EQ(run(), "1.98.1");
    // The count still stands at the one file request of the first run, so the second run did not
    // fetch the file again.
    EXPECT_EQ(host.file_requests(), 1u);
    EXPECT_TRUE(messages.empty());
    EXPECT_FALSE(flags.busy.load());

    // The page's view of the release.
    EXPECT_EQ(kcpp_release_json(loop.run(koboldcpp_latest_release(loop.http, host.endpoints(), false)))["size"], r.body.size());
}

TEST_F(EngineDownload, DigestAndReleaseOutcomes) {
    struct Case {
        const char* what;
        FakeRelease::Digest digest;
        FakeRelease::Route route;
        // When false, the release states no size, and the progress total is then reported as 0.
        bool state_size;
        std::string expect;  // version or failure text
    } cases[] = {
        {"upper-case digest", FakeRelease::Digest::GoodUpperCase, FakeRelease::Route::Direct, true, "1.98.1"},
        {"redirect on the host", FakeRelease::Digest::Good, FakeRelease::Route::Redirect, false, "1.98.1"},
        {"wrong digest", FakeRelease::Digest::Wrong, FakeRelease::Route::Direct, true, "digest"},
        {"missing digest", FakeRelease::Digest::Missing, FakeRelease::Route::Direct, true, "nodigest"},
        {"other algorithm", FakeRelease::Digest::OtherAlgorithm, FakeRelease::Route::Direct, true, "nodigest"},
        {"redirect elsewhere", FakeRelease::Digest::Good, FakeRelease::Route::RedirectElsewhere, true, "network"},
    };
    for (const auto& c : cases) {
        // Starts the row without an engine folder. Otherwise a version left by an earlier row
        // would count as present, and nothing would be downloaded or checked.
        std::filesystem::remove_all(engines());
        messages.clear();
        FakeRelease r;
        // Five MiB cross the 4 MiB mark once, so a successful row has exactly one message.
        r.body = body_of(5 * MiB);
        r.digest = c.digest;
        r.route = c.route;
        r.state_size = c.state_size;
        host.publish(r);
        std::string got;
        try {
            // A cancelled run becomes "null", which matches no expected text, so it cannot pass
            // for a success or a known failure.
            got = run().value_or("null");
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expect) << c.what;
        if (c.expect == "1.98.1") {
            EXPECT_EQ(test::file_text(engines() / "1.98.1/koboldcpp-linux-x64-nocuda"), r.body) << c.what;
            ASSERT_EQ(messages.size(), 1u) << c.what;
            EXPECT_EQ(messages[0].second, c.state_size ? r.body.size() : 0u) << c.what;
        } else {
            // No part file and no empty version folder; a refused redirect may leave the new
            // version folder empty (the request failed before any file existed).
            for (const auto& p : tree(engines())) EXPECT_TRUE(p == "1.98.1/") << c.what << ": " << p;
            // With a wrong digest the file had been downloaded before it was rejected, so the
            // clean-up must remove both the file and its new version folder.
            if (c.expect == "digest") {
                EXPECT_TRUE(tree(engines()).empty()) << c.what;
            }
        }
    }
    host.fail_api(500);
    // A failed release lookup gives the same text as a refused redirect.
    EXPECT_EQ(failure_of([&] { run(); }), "network");
}

TEST_F(EngineDownload, CancelRemovesOnlyWhatItCreated) {
    FakeRelease r;
    r.body = body_of(6 * MiB);
    host.publish(r);
    test::put_file(engines() / "1.90/koboldcpp-linux-x64-nocuda", "old");
    // The first progress message (at 4 MiB) cancels; the next piece stops the download.
    EXPECT_EQ(run([&](std::uint64_t, std::uint64_t) { flags.cancel = true; }), std::nullopt);
    // The partial file and the new 1.98.1 folder are gone, while the older version stays.
    EXPECT_EQ(tree(engines()), (std::set<std::string>{"1.90/", "1.90/koboldcpp-linux-x64-nocuda"}));
    EXPECT_FALSE(flags.busy.load());
    // A new download clears the flag left set.
    flags.cancel = true;
    EXPECT_EQ(run(), "1.98.1");
}

TEST_F(EngineDownload, SecondDownloadWhileOneRunsIsBusy) {
    FakeRelease r;
    r.body = body_of(2 * MiB);
    // The host holds the body back until release_body(), which keeps the first download running
    // for as long as the test needs. Two MiB also stay below the first progress mark, so the
    // shared message list is not written from the other thread.
    r.hold_half_way = true;
    host.publish(r);
    auto first = std::async(std::launch::async, [&] { return run(); });
    while (host.file_requests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait above ends once the file request has arrived, so the first download is certainly
    // under way. The second one is turned away at once instead of queueing.
    EXPECT_EQ(failure_of([&] { run(); }), "busy");
    // The body is released after the busy check. In the other order the first download might
    // finish early and the second would be accepted.
    host.release_body();
    // get() waits for the other thread and rethrows its exception, so a failure there fails this
    // test.
    EXPECT_EQ(first.get(), "1.98.1");
    EXPECT_EQ(test::file_text(engines() / "1.98.1/koboldcpp-linux-x64-nocuda"), r.body);
}

}  // namespace
}  // namespace ovik::models
