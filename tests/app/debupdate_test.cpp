// The update questions and the .deb update against a loopback download site, real packages
// built with dpkg-deb, a test key, the stand-in pkexec, a stand-in apt-get that notes what it
// was given and a stand-in dpkg-query that answers the installed version: only a package of
// this program, signed with the updater's key and not older than the installed one, reaches
// apt-get as root, as a copy root read from the file the program verified and checked against
// the verified size and digest; anything else is refused with nothing run (or, changed during
// the prompt, nothing installed), what stands at the download's path meanwhile is never read,
// and neither the private download folder nor root's own outlives the call.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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
    std::string dpkg_query = dir / "bin/dpkg-query";
    // Where root's own folder is made (pkexec passes no TMPDIR; the stand-in does), while the
    // tests' own folders stay where they were.
    test::ScopedEnvVar test_tmp{"TEST_TMPDIR", ::testing::TempDir()};
    test::ScopedEnvVar root_tmp{"TMPDIR", dir / "root-tmp"};

    void SetUp() override {
        test::put_file(program, "program");
        test::put_file(dir / "dpkg/qel-vevu:amd64.list", "/opt\n" + fs::canonical(program).string() + "\n");
        fs::create_directories(dir / "tmp");
        fs::create_directories(dir / "root-tmp");
        // Notes the digest of the file it is to install, the mode of the folder holding it, its
        // debconf front end and its input; then ends as $FAKE_APT_EXIT says.
        test::put_file(apt_get, "#!/bin/sh\n[ \"$1 $2 $3 $4 $5 $6\" = \"install -y -o Dpkg::Options::=--force-confdef "
                                "-o Dpkg::Options::=--force-confold\" ] || exit 100\n"
                                "echo \"$(/usr/bin/sha256sum < \"$7\" | /usr/bin/cut -d' ' -f1) $(/usr/bin/stat -c %a \"${7%/*}\") "
                                "$DEBIAN_FRONTEND $(/usr/bin/readlink /proc/$$/fd/0)\" > '" +
                                    (dir / "installed") + "'\nexit ${FAKE_APT_EXIT:-0}\n");
        ::chmod(apt_get.c_str(), 0755);
        // The installed versions of qel-vevu, one a line in the file "installed-version" (one for
        // each architecture it is installed for); none without it. Each is written by the format
        // asked for, as dpkg-query writes each instance's: "${Version}" alone joins them.
        test::put_file(dpkg_query, "#!/bin/sh\n[ \"$1 $3\" = '-W qel-vevu' ] || exit 100\n"
                                   "case $2 in '-f=${Version}') end= ;; '-f=${Version}\\n') end='\\n' ;; *) exit 100 ;; esac\n"
                                   "[ -f '" + (dir / "installed-version") + "' ] || exit 1\n"
                                   "while read -r v; do printf \"%s$end\" \"$v\"; done < '" +
                                       (dir / "installed-version") + "'\n");
        ::chmod(dpkg_query.c_str(), 0755);
    }
    PackageFacts facts() const {
        PackageFacts f;
        f.program = program;
        f.dpkg_info = dir / "dpkg";
        f.apt_get = apt_get;
        f.dpkg_query = dpkg_query;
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
    // What the stand-in apt-get notes for the verified bytes `bytes`.
    static std::string installed_as_asked(const std::string& bytes);
    // update() on the runtime, with a guard: an update that has not answered after a long
    // while is failed, and a FIFO at the download's path is given its end so the run can finish.
    std::string update_guarded(PackageFacts f);
};

std::string hex_sha256(const std::string& bytes) {
    return core::hex(core::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

std::string DebUpdate::installed_as_asked(const std::string& bytes) {
    return hex_sha256(bytes) + " 700 noninteractive /dev/null\n";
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

std::string DebUpdate::update_guarded(PackageFacts f) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto answered = answer->get_future();
    loop.rt.spawn("update", update_answering(loop.http, site.url("/qel-vevu.deb"), std::move(f), answer));
    if (answered.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "the update did not end";
        for (const auto& folder : fs::directory_iterator(dir / "tmp")) {
            const int end = ::open((folder.path() / "update.deb").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (end >= 0) ::close(end);
        }
    }
    return answered.get();
}

TEST_F(DebUpdate, ASignedPackageOfThisProgramGoesToAptGetAsRootAsACopyRootChecked) {
    const std::string bytes = deb("qel-vevu");
    publish(bytes, signature_of(bytes, kUpdaterSeed));
    // Programs named on this PATH are never the ones root runs (rm is left out: dpkg-deb runs
    // it from PATH).
    test::MarkerPath path({"sh", "mktemp", "head", "stat", "sha256sum", "dpkg", "dpkg-query", "apt-get"});
    test::FakePkexec pkexec("run");
    EXPECT_EQ(update(facts()), "<no error>");
    EXPECT_EQ(path.ran(), "");
    const auto calls = pkexec.calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 17u);
    // Root is given the verified size and digest and the package's name, never the download's
    // path: it reads the file the program verified on its standard input.
    const std::vector<std::string> want{test::kPkexecOption,
                                        platform::system_program("sh"),
                                        "-c",
                                        calls[0][3],
                                        "sh",
                                        std::to_string(bytes.size()),
                                        hex_sha256(bytes),
                                        "qel-vevu",
                                        platform::system_program("mktemp"),
                                        platform::system_program("rm"),
                                        platform::system_program("head"),
                                        platform::system_program("stat"),
                                        platform::system_program("sha256sum"),
                                        "/usr/bin/dpkg-deb",
                                        dpkg_query,
                                        platform::system_program("dpkg"),
                                        apt_get};
    EXPECT_EQ(calls[0], want);
    // apt-get got the verified bytes, from a folder only its owner may enter, with no question
    // able to reach a terminal.
    EXPECT_EQ(installed(), installed_as_asked(bytes));
    EXPECT_FALSE(download_folder_left());
    EXPECT_FALSE(root_folder_left());

    // The prompt dismissed: "cancelled", and the download still goes.
    pkexec.set_mode("126");
    EXPECT_EQ(update(facts()), "cancelled");
    EXPECT_EQ(pkexec.calls().size(), 2u);
    EXPECT_FALSE(download_folder_left());
}

// Another process of the user's, which may write in the private folder, changes what stands at
// the download's path while the prompt waits: root never reads it, so nothing holds or floods
// root, and what is installed is the verified file. Changing that file's own bytes is refused.
TEST_F(DebUpdate, WhatStandsAtTheDownloadsPathDuringThePromptIsNeverRead) {
    const std::string ours = deb("qel-vevu");
    deb("another-program");
    publish(ours, signature_of(ours, kUpdaterSeed));
    // Were root to read the path, a copy of /dev/zero would stop at 100 MiB.
    test::ScopedEnvVar cap("FAKE_PKEXEC_FILE_CAP", "204800");
    const std::string each = "for f in '" + (dir / "tmp") + "'/qel-vevu-update-*/update.deb; do ";
    const struct {
        const char* name;
        std::string during_prompt;
        std::string answer;
    } cases[] = {
        {"another program's package renamed over it",
         "/usr/bin/cp '" + (dir / "another-program.deb") + "' \"$f.new\" && /usr/bin/mv \"$f.new\" \"$f\"", "<no error>"},
        {"a FIFO in its place", "/usr/bin/rm \"$f\" && /usr/bin/mkfifo \"$f\"", "<no error>"},
        {"a link to /dev/zero in its place", "/usr/bin/ln -sf /dev/zero \"$f\"", "<no error>"},
        {"the verified file grown to a gigabyte", "/usr/bin/truncate -s 1G \"$f\"", "<no error>"},
        {"the verified file cut short", "/usr/bin/truncate -s 100 \"$f\"", kUpdateChangedText},
        {"a byte of the verified file changed",
         "printf X | /usr/bin/dd of=\"$f\" bs=1 seek=7 conv=notrunc 2>/dev/null", kUpdateChangedText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "installed");
        test::FakePkexec pkexec("run", each + c.during_prompt + "; done");
        EXPECT_EQ(update_guarded(facts()), c.answer);
        EXPECT_EQ(pkexec.calls().size(), 1u);
        EXPECT_EQ(installed(), c.answer == "<no error>" ? installed_as_asked(ours) : "");
        EXPECT_FALSE(download_folder_left());
        EXPECT_FALSE(root_folder_left());
    }
}

// What the program hands root is the file it verified, opened without following a link and
// without waiting for a FIFO's writer, or nothing.
TEST_F(DebUpdate, OnlyTheVerifiedFileIsOpenedForRoot) {
    const std::string file = dir / "tmp/update.deb", bytes = "0123456789";
    test::put_file(file, bytes);
    EXPECT_TRUE(update_file_open(file, bytes.size()));
    EXPECT_EQ(test::error_of([&] { update_file_open(file, bytes.size() + 1); }), kUpdateChangedText);
    const std::string fifo = dir / "tmp/fifo", zero = dir / "tmp/zero", link = dir / "tmp/link";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    for (const std::string& other : {fifo, zero, link, dir / "tmp", dir / "tmp/missing"})
        EXPECT_EQ(test::error_of([&] { update_file_open(other, bytes.size()); }), kUpdateChangedText) << other;
}

// Root's own checks on its copy, and its programs' ends as pkexec's answers would read.
TEST_F(DebUpdate, RootRefusesAnOlderVersionAndItsProgramsEndsAreTheirOwn) {
    const std::string bytes = deb("qel-vevu");  // version 9.9.9
    // A dpkg-deb that tells the program what it wants to hear; root reads its copy for real.
    const std::string lying = dir / "bin/dpkg-deb";
    test::put_file(lying, "#!/bin/sh\n[ \"$2\" = /dev/stdin ] && { echo qel-vevu; exit 0; }\nexec /usr/bin/dpkg-deb \"$@\"\n");
    ::chmod(lying.c_str(), 0755);
    const std::string theirs = deb("another-program");
    const struct {
        const char* name;
        std::optional<std::string> installed_version;
        std::optional<std::string> apt_exit;
        bool lying_dpkg_deb;
        std::string answer;
    } cases[] = {
        {"a newer version installed", "10.0.0", std::nullopt, false, kUpdateOlderText},
        {"an older version installed", "9.9.8", std::nullopt, false, "<no error>"},
        {"the same version installed", "9.9.9", std::nullopt, false, "<no error>"},
        {"no version installed", std::nullopt, std::nullopt, false, "<no error>"},
        // Installed for two architectures: each version is compared on its own.
        {"two older versions installed", "9.9.8\n9.9.7", std::nullopt, false, "<no error>"},
        {"one of two installed versions newer", "9.9.8\n10.0.0", std::nullopt, false, kUpdateOlderText},
        {"another program's package, the program's own check fooled", std::nullopt, std::nullopt, true,
         kUpdateForeignText},
        {"apt-get ending with 126", std::nullopt, "126", false, "apt-get exited with code 125"},
        {"apt-get ending with 127", std::nullopt, "127", false, "apt-get exited with code 125"},
        {"apt-get ending with 100", std::nullopt, "100", false, "apt-get exited with code 100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "installed");
        fs::remove(dir / "installed-version");
        if (c.installed_version) test::put_file(dir / "installed-version", *c.installed_version + "\n");
        test::ScopedEnvVar apt_exit("FAKE_APT_EXIT", c.apt_exit);
        PackageFacts f = facts();
        if (c.lying_dpkg_deb) {
            f.dpkg_deb = lying;
            publish(theirs, signature_of(theirs, kUpdaterSeed));
        } else {
            publish(bytes, signature_of(bytes, kUpdaterSeed));
        }
        test::FakePkexec pkexec("run");
        EXPECT_EQ(update(f), c.answer);
        EXPECT_EQ(pkexec.calls().size(), 1u);
        if (c.answer == "<no error>") {
            EXPECT_EQ(installed(), installed_as_asked(bytes));
        } else if (!c.apt_exit) {
            EXPECT_EQ(installed(), "");
        }
        EXPECT_FALSE(download_folder_left());
        EXPECT_FALSE(root_folder_left());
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
