// The update questions and the .deb update against a loopback download site, real packages
// built with dpkg-deb, a test key, the stand-in pkexec and a stand-in apt-get that notes what it
// was given: only a package of this program, signed with the updater's key, reaches apt-get as
// root, as a copy root checked against the verified digest; anything else is refused with
// nothing run (or, swapped during the prompt, nothing installed), and neither the private
// download folder nor root's own outlives the call.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "app/debupdate.hpp"
#include "core/base64.hpp"
#include "core/ed25519.hpp"
#include "core/endpoints.hpp"
#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "fakes/http_server.hpp"
#include "support/error_of.hpp"
#include "support/fake_pkexec.hpp"
#include "support/http_loop.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace ovik::app {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::uint8_t, 32> kUpdaterSeed{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::array<std::uint8_t, 32> kOtherSeed{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                                 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

std::string signature_of(const std::string& bytes, const std::array<std::uint8_t, 32>& seed) {
    const auto digest = core::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return core::base64_encode(core::ed25519_sign(seed, digest)) + "\n";
}

struct DebUpdate : ::testing::Test {
    test::TempFolder dir;
    test::HttpLoop loop;
    fakes::HttpServer site;
    std::string program = dir / "opt/qel-vevu/qel-vevu";
    std::string apt_get = dir / "bin/apt-get";
    // Where root's own folder is made (pkexec passes no TMPDIR; the stand-in does), while the
    // tests' own folders stay where they were.
    test::ScopedEnvVar test_tmp{"TEST_TMPDIR", ::testing::TempDir()};
    test::ScopedEnvVar root_tmp{"TMPDIR", dir / "root-tmp"};

    void SetUp() override {
        test::put_file(program, "program");
        test::put_file(dir / "dpkg/qel-vevu:amd64.list", "/opt\n" + fs::canonical(program).string() + "\n");
        fs::create_directories(dir / "tmp");
        fs::create_directories(dir / "root-tmp");
        // Notes the digest of the file it is to install and the mode of the folder holding it.
        test::put_file(apt_get, "#!/bin/sh\n[ \"$1 $2\" = \"install -y\" ] || exit 100\n"
                                "echo \"$(/usr/bin/sha256sum < \"$3\" | /usr/bin/cut -d' ' -f1) $(/usr/bin/stat -c %a \"${3%/*}\")\" > '" +
                                    (dir / "installed") + "'\n");
        ::chmod(apt_get.c_str(), 0755);
    }
    PackageFacts facts() const {
        PackageFacts f;
        f.program = program;
        f.dpkg_info = dir / "dpkg";
        f.apt_get = apt_get;
        f.public_key = core::base64url_encode(core::ed25519_public(kUpdaterSeed));
        f.temp_parent = dir / "tmp";
        return f;
    }
    // What the stand-in apt-get was given: the digest of its file and its folder's mode; "" when
    // it never ran.
    std::string installed() const { return fs::exists(dir / "installed") ? test::read_file(dir / "installed") : ""; }
    bool root_folder_left() const { return !fs::is_empty(dir / "root-tmp"); }
    // A real package named `name`, built by dpkg-deb.
    std::string deb(const std::string& name) {
        const fs::path root = dir / ("pkg-" + name);
        test::put_file((root / "DEBIAN/control").string(), "Package: " + name +
                                                    "\nVersion: 9.9.9\nArchitecture: all\nMaintainer: Test <t@example.com>\n"
                                                    "Description: a test package\n");
        test::put_file((root / "usr/share/doc" / name / "note").string(), "note");
        const std::string out = dir / (name + ".deb");
        const std::string cmd = "dpkg-deb --root-owner-group --build '" + root.string() + "' '" + out + "' >/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return test::read_file(out);
    }
    void publish(const std::string& bytes, std::optional<std::string> sig) {
        site.route("GET", "/qel-vevu.deb", [bytes](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(200, bytes); });
        site.route("GET", "/qel-vevu.deb.sig", [sig](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
            if (sig) r.respond(200, *sig);
            else r.respond(404);
        });
    }
    std::string update(PackageFacts f, std::string url = {}) {
        if (url.empty()) url = site.url("/qel-vevu.deb");
        return test::error_of([&] { loop.run(install_deb_update_with(loop.http, url, std::move(f))); });
    }
    bool download_folder_left() const { return !fs::is_empty(dir / "tmp"); }
};

std::string hex_sha256(const std::string& bytes) {
    return core::hex(core::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

TEST_F(DebUpdate, ASignedPackageOfThisProgramGoesToAptGetAsRootAsACopyRootChecked) {
    const std::string bytes = deb("qel-vevu");
    publish(bytes, signature_of(bytes, kUpdaterSeed));
    // Programs named on this PATH are never the ones root runs (rm is left out: the user's own
    // dpkg-deb runs it from PATH, as the user).
    test::MarkerPath path({"sh", "mktemp", "cp", "sha256sum", "apt-get"});
    test::FakePkexec pkexec("run");
    EXPECT_EQ(update(facts()), "<no error>");
    EXPECT_EQ(path.ran(), "");
    const auto calls = pkexec.calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 12u);
    const std::vector<std::string> want{test::kPkexecOption,
                                        platform::system_program("sh"),
                                        "-c",
                                        calls[0][3],
                                        "sh",
                                        calls[0][5],
                                        hex_sha256(bytes),
                                        platform::system_program("mktemp"),
                                        platform::system_program("cp"),
                                        platform::system_program("rm"),
                                        platform::system_program("sha256sum"),
                                        apt_get};
    EXPECT_EQ(calls[0], want);
    EXPECT_TRUE(calls[0][5].starts_with(dir / "tmp/qel-vevu-update-")) << calls[0][5];
    // apt-get got the verified bytes, from a folder only its owner may enter.
    EXPECT_EQ(installed(), hex_sha256(bytes) + " 700\n");
    EXPECT_FALSE(download_folder_left());
    EXPECT_FALSE(root_folder_left());

    // The prompt dismissed: "cancelled", and the download still goes.
    pkexec.set_mode("126");
    EXPECT_EQ(update(facts()), "cancelled");
    EXPECT_EQ(pkexec.calls().size(), 2u);
    EXPECT_FALSE(download_folder_left());
}

// Another process of the user's renames another program's package over the verified download
// while the prompt waits, as the user may write there: root installs nothing.
TEST_F(DebUpdate, APackageSwappedInDuringThePromptIsNotInstalled) {
    const std::string ours = deb("qel-vevu");
    deb("another-program");
    publish(ours, signature_of(ours, kUpdaterSeed));
    test::FakePkexec pkexec("run", "for f in '" + (dir / "tmp") + "'/qel-vevu-update-*/update.deb; do cp '" +
                                       (dir / "another-program.deb") + "' '" + (dir / "swap.deb") + "' && mv '" +
                                       (dir / "swap.deb") + "' \"$f\"; done");
    EXPECT_EQ(update(facts()), kUpdateChangedText);
    EXPECT_EQ(pkexec.calls().size(), 1u);
    EXPECT_EQ(installed(), "");
    EXPECT_FALSE(download_folder_left());
    EXPECT_FALSE(root_folder_left());
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the engine outlives the runtime's tasks
core::Task<void> update_answering(core::HttpEngine& http, std::string url, PackageFacts f,
                                  std::shared_ptr<std::promise<std::string>> answer) {
    try {
        auto run = install_deb_update_with(http, std::move(url), std::move(f));
        co_await std::move(run);
        answer->set_value("<no error>");
    } catch (const std::exception& e) {
        answer->set_value(e.what());
    }
}

// The program quitting while the prompt is up ends the prompt, and with it the update, so the
// shutdown's drain is not held by an answer nobody will give.
TEST_F(DebUpdate, AStopWhileThePromptWaitsEndsTheRunAndThePrompt) {
    const std::string bytes = deb("qel-vevu");
    publish(bytes, signature_of(bytes, kUpdaterSeed));
    test::FakePkexec pkexec("wait");
    auto answer = std::make_shared<std::promise<std::string>>();
    loop.rt.spawn("update", update_answering(loop.http, site.url("/qel-vevu.deb"), facts(), answer));
    while (pkexec.calls().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto shutdown = std::async(std::launch::async, [&] { return loop.rt.shutdown(std::chrono::seconds(5)); });
    if (shutdown.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Without the stop the prompt would hold the shutdown for ever: end it, and fail.
        for (const pid_t pid : pkexec.pids()) ::kill(pid, SIGKILL);
        ADD_FAILURE() << "the shutdown waited for the prompt";
    }
    EXPECT_EQ(shutdown.get(), 0u);
    // The update answered before the loop ended (the prompt ended by a signal).
    auto answered = answer->get_future();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(answered.get(), "apt-get exited with code 143");
    for (const pid_t pid : pkexec.pids()) EXPECT_NE(::kill(pid, 0), 0) << "the stand-in prompt still runs";
    EXPECT_EQ(installed(), "");
    EXPECT_FALSE(download_folder_left());
}

// Every refusal comes before anything runs as root.
TEST_F(DebUpdate, RefusalsRunNothing) {
    const std::string ours = deb("qel-vevu"), theirs = deb("another-program");
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> sig;
        std::string url;
        bool owned;
        std::string error;
    };
    const std::vector<Case> cases{
        {"signed with another key", ours, signature_of(ours, kOtherSeed), "", true, kUpdateUnsignedText},
        {"a signature of other bytes", ours, signature_of(theirs, kUpdaterSeed), "", true, kUpdateUnsignedText},
        {"no signature", ours, std::nullopt, "", true, kUpdateUnsignedText},
        {"a signature that is not base64", ours, std::string("not a signature"), "", true, kUpdateUnsignedText},
        {"another program's package", theirs, signature_of(theirs, kUpdaterSeed), "", true, kUpdateForeignText},
        {"not a package at all", "just bytes", signature_of("just bytes", kUpdaterSeed), "", true, kUpdateForeignText},
        {"a copy no package owns", ours, signature_of(ours, kUpdaterSeed), "", false, kNotDebText},
        {"plain http to another machine", ours, signature_of(ours, kUpdaterSeed), "http://192.0.2.1/qel-vevu.deb", true,
         kUpdateAddressText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        site.route("GET", "/qel-vevu.deb", [b = c.bytes](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(200, b); });
        site.route("GET", "/qel-vevu.deb.sig", [s = c.sig](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
            if (s) r.respond(200, *s);
            else r.respond(404);
        });
        test::FakePkexec pkexec("0");
        PackageFacts f = facts();
        if (!c.owned) f.dpkg_info = dir / "no-dpkg";
        EXPECT_EQ(update(f, c.url), c.error);
        EXPECT_TRUE(pkexec.calls().empty());
        EXPECT_FALSE(download_folder_left());
    }
}

TEST_F(DebUpdate, TheQuestions) {
    const PackageFacts f = facts();
    {
        test::FakePkexec pkexec("0");
        EXPECT_TRUE(can_install_deb_with(f));
        // No update is offered that no one could sign.
        PackageFacts placeholder = f;
        placeholder.public_key = std::string(core::kUpdatePlaceholderKey);
        EXPECT_FALSE(can_install_deb_with(placeholder));
        // The packages' lists are read once per run, not on every question.
        fs::remove_all(dir / "dpkg");
        EXPECT_TRUE(can_install_deb_with(f));
        PackageFacts unowned = f;
        unowned.dpkg_info = dir / "no-dpkg";
        EXPECT_FALSE(can_install_deb_with(unowned));
        PackageFacts no_apt = f;
        no_apt.apt_get = dir / "no-apt-get";
        EXPECT_FALSE(can_install_deb_with(no_apt));
    }
    platform::elevation_program_set(dir / "no-pkexec");
    EXPECT_FALSE(can_install_deb_with(f));
    platform::elevation_program_set("/usr/bin/pkexec");

    PackageFacts nix = f;
    nix.program = "/nix/store/abc-qel-vevu/bin/qel-vevu";
    EXPECT_TRUE(is_nix_store_with(nix));
    EXPECT_FALSE(is_nix_store_with(f));
    PackageFacts nix_like = f;
    nix_like.program = "/nix/storehouse/qel-vevu";
    EXPECT_FALSE(is_nix_store_with(nix_like));

    const std::string image = dir / "Qel.AppImage";
    test::put_file(image, "image");
    struct Case {
        std::optional<std::string> appimage, appdir;
        bool answer;
    };
    const std::vector<Case> cases{
        {image, dir / "opt", true},
        {image, dir / "elsewhere", false},
        {dir / "gone.AppImage", dir / "opt", false},
        {std::nullopt, dir / "opt", false},
        {image, std::nullopt, false},
    };
    for (const auto& c : cases) {
        test::ScopedEnvVar a("APPIMAGE", c.appimage), d("APPDIR", c.appdir);
        EXPECT_EQ(is_appimage_with(f), c.answer) << c.appimage.value_or("-") << " " << c.appdir.value_or("-");
    }
}

}  // namespace
}  // namespace ovik::app
