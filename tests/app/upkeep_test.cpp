// The page's upkeep questions: the bug report's proof of work against OpenSSL's one-shot
// digest, the installed copies and the update-check switch, and the install folder check with
// the refusal injected (tests may run as root, who is refused nothing).
#include <fcntl.h>
#include <openssl/sha.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/bug_proof.hpp"
#include "app/debupdate.hpp"
#include "app/install_access.hpp"
#include "app/installs.hpp"
#include "support/error_of.hpp"
#include "support/http_loop.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;
namespace fs = std::filesystem;

namespace {

int zero_bits_of(const std::string& message) {
    std::uint8_t d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const std::uint8_t*>(message.data()), message.size(), d);
    return app::leading_zero_bits(d);
}

}  // namespace

TEST(BugProof, LeadingZeroBits) {
    const struct {
        std::vector<std::uint8_t> digest;
        int bits;
    } cases[] = {{{0x00, 0x1F, 0xFF}, 11}, {{0x80}, 0}, {{0x01}, 7}, {std::vector<std::uint8_t>(32, 0), 256}};
    for (const auto& c : cases) EXPECT_EQ(app::leading_zero_bits(c.digest), c.bits);
}

TEST(BugProof, SmallestNonceMatchesOneShotDigest) {
    for (std::size_t len : {62u, 63u, 64u, 65u}) {  // the prefix ends inside, on and past a block
        const std::string challenge(len, 'c');
        for (std::uint32_t bits : {0u, 9u}) {
            const auto nonce = app::proof_solve(challenge, bits, 1u << 20);
            ASSERT_TRUE(nonce) << len;
            EXPECT_GE(zero_bits_of(challenge + ":" + std::to_string(*nonce)), static_cast<int>(bits));
            for (std::uint64_t smaller = 0; smaller < *nonce; ++smaller)
                ASSERT_LT(zero_bits_of(challenge + ":" + std::to_string(smaller)), static_cast<int>(bits)) << len;
            if (bits == 0) {
                EXPECT_EQ(*nonce, 0u);
            }
        }
    }
    EXPECT_EQ(app::bug_report_solve("abc", 0), "0");
    EXPECT_EQ(app::proof_solve("abc", 33, 1u << 26), std::nullopt);  // at once, without hashing
    EXPECT_EQ(test::error_of([] { app::bug_report_solve("abc", 33); }), "The bug report check could not be solved.");
    EXPECT_EQ(app::proof_solve("abc", 32, 50), std::nullopt);  // not within the tries
}

TEST(Installs, RunningCopyDefaultFoldersAndMerging) {
    test::TempFolder tmp;
    test::put_file(tmp / "local/Qel Vevu/qel-vode.exe", "old");
    test::put_file(tmp / "pf/Qel Vevu/ovik-vode.exe", "older");
    test::ScopedEnvVar a("LOCALAPPDATA", tmp / "local"), b("ProgramFiles", tmp / "pf"), c("ProgramFiles(x86)", std::nullopt);
    const auto found = app::find_install_copies(tmp / "build/qel-vevu");
    EXPECT_TRUE(found.dev);
    ASSERT_EQ(found.copies.size(), 3u);
    EXPECT_TRUE(found.copies[0].current);
    EXPECT_EQ(found.copies[0].version, "1.1.5");
    EXPECT_EQ(found.copies[0].modified, std::nullopt);  // no such file
    EXPECT_EQ(found.copies[1].exe, tmp / "local/Qel Vevu/qel-vode.exe");
    EXPECT_EQ(found.copies[1].version, std::nullopt);
    EXPECT_TRUE(found.copies[1].modified);
    EXPECT_EQ(app::install_copies_json(found)["copies"][1].dump(),
              R"({"exe":")" + tmp / "local/Qel Vevu/qel-vode.exe" + R"(","version":null,"registered":false,"current":false,"modified":)" +
                  std::to_string(*found.copies[1].modified) + "}");
    // The running copy found again in a default folder is one copy.
    const auto same = app::find_install_copies(tmp / "local/Qel Vevu/qel-vode.exe/");
    EXPECT_FALSE(same.dev);
    ASSERT_EQ(same.copies.size(), 2u);
    EXPECT_TRUE(same.copies[0].current);
    EXPECT_EQ(same.copies[0].version, "1.1.5");
    EXPECT_TRUE(same.copies[0].modified);  // taken from the later copy
}

namespace {

// A package manager's record of the program: dpkg's files, and a stand-in rpm answering for
// the package when "rpm-files" exists (its lines the files listed).
struct Records {
    test::TempFolder dir;
    std::string program = fs::canonical(dir.path()).string() + "/opt/qel-vevu/qel-vevu";
    app::PackageRecords where{dir / "info", dir / "status", dir / "rpm"};
    Records() {
        test::put_file(program, "program");
        ::chmod(program.c_str(), 0755);
        // Files of the package named like the program that are not it.
        test::put_file(dir / "share/lintian/overrides/qel-vevu", "override");
        fs::create_directories(dir / "share/doc/qel-vevu");
        fs::create_directories(dir / "bin");
        fs::create_symlink("../opt/qel-vevu/qel-vevu", dir / "bin/qel-vevu");
        test::put_file(dir / "status", "Package: other\nStatus: install ok installed\nVersion: 9.0\n\n"
                                       "Package: qel-vevu\nStatus: install ok installed\nArchitecture: amd64\nVersion: 1.2.0-1\n"
                                       "Description: the program\n its long description\n");
        test::put_file(where.rpm.string(), "#!/bin/sh\n[ \"$1 $2 $4\" = \"-q --queryformat qel-vevu\" ] && [ -f '" + (dir / "rpm-files") +
                                               "' ] || exit 1\necho 'version 2.0-3'\nsed 's/^/file /' '" + (dir / "rpm-files") + "'\n");
        ::chmod(where.rpm.c_str(), 0755);
    }
    // dpkg's list of the package's files, through the link to the program.
    void dpkg_lists(const std::string& list_name) const {
        test::put_file(dir / ("info/" + list_name), "/.\n" + (dir / "share/doc/qel-vevu") + "\n" + (dir / "share/lintian/overrides/qel-vevu") +
                                                        "\n" + (dir / "bin") + "\n" + (dir / "bin/qel-vevu") + "\n");
    }
};

}  // namespace

TEST(Installs, TheRegisteredCopyIsTheProgramTheInstalledPackageLists) {
    const struct {
        const char* list;         // dpkg's list file of the package, "" for none
        bool rpm;                 // rpm holds the package too
        const char* version;      // the registered copy's version, "" for no registered copy
    } cases[] = {
        {"qel-vevu:amd64.list", false, "1.2.0-1"},
        {"qel-vevu.list", false, "1.2.0-1"},
        {"qel-vevu-data.list", false, ""},  // another package's
        {"", true, "2.0-3"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        Records r;
        if (*c.list) r.dpkg_lists(c.list);
        if (c.rpm) test::put_file(r.dir / "rpm-files", r.dir / "share/lintian/overrides/qel-vevu" + "\n" + r.program + "\n");
        // A copy left elsewhere runs: it is not the one updates go to.
        const std::string stale = r.dir / "Downloads/qel-vevu";
        const auto found = app::find_install_copies(stale, r.where);
        ASSERT_EQ(found.copies.size(), *c.version ? 2u : 1u) << c.list;
        EXPECT_EQ(found.copies[0].exe, stale);
        EXPECT_TRUE(found.copies[0].current);
        EXPECT_FALSE(found.copies[0].registered);
        if (!*c.version) continue;
        const auto& registered = found.copies[1];
        EXPECT_EQ(registered.exe, r.program) << c.list;
        EXPECT_EQ(registered.version, c.version) << c.list;
        EXPECT_TRUE(registered.registered);
        EXPECT_FALSE(registered.current);
        EXPECT_TRUE(registered.modified);
    }
}

TEST(Installs, TheRunningCopyThatThePackageListsIsOneCopyWithTheRunningVersion) {
    Records r;
    r.dpkg_lists("qel-vevu:amd64.list");
    test::put_file(r.dir / "rpm-files", r.program + "\n");  // and rpm's record of it too
    const auto found = app::find_install_copies(r.program, r.where);
    ASSERT_EQ(found.copies.size(), 1u);
    EXPECT_EQ(found.copies[0].exe, r.program);
    EXPECT_TRUE(found.copies[0].current);
    EXPECT_TRUE(found.copies[0].registered);
    EXPECT_EQ(found.copies[0].version, "1.1.5");

    // A listed program that is gone is no copy, whatever version the package has.
    fs::remove(r.program);
    const auto gone = app::find_install_copies(r.program, r.where);
    ASSERT_EQ(gone.copies.size(), 1u);
    EXPECT_FALSE(gone.copies[0].registered);
}

TEST(Installs, UpdateChecksSwitch) {
    const struct {
        std::optional<std::string> value;
        bool disabled;
    } cases[] = {{std::nullopt, false}, {" False ", false}, {"0", false}, {"", false}, {"1", true}, {"off", true}, {"no", true}};
    for (const auto& c : cases) {
        test::ScopedEnvVar v("DISABLE_UPDATE_CHECKS", c.value);
        EXPECT_EQ(app::update_checks_disabled(), c.disabled) << c.value.value_or("<unset>");
    }
    // The test program is no package's: a .deb update is refused before anything is fetched.
    EXPECT_EQ(test::error_of([] {
                  auto& loop = test::shared_http_loop();
                  loop.run(app::install_deb_update(loop.http, "https://x"));
              }),
              app::kNotDebText);
    EXPECT_EQ(test::error_of([] { app::play_update_available(); }), "Google Play is only on Android");
}

TEST(InstallAccess, WritableRefusedAndBusy) {
    test::TempFolder tmp;
    const std::string exe = tmp / "qel-vevu";
    test::put_file(exe, "x");
    EXPECT_EQ(app::install_access_json(app::install_access_check(exe)).dump(), R"({"state":"ok","folder":"","account":"","command":""})");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()) == false);
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".qel-write-check-"));
    const struct {
        int err;
        bool on_probe;
        std::string state;
    } cases[] = {{EACCES, false, "needsAdmin"}, {EPERM, true, "needsAdmin"}, {ETXTBSY, false, "ok"}, {EROFS, true, "ok"}};
    for (const auto& c : cases) {
        const auto refuse = [&](const char* path, int flags, int mode) {
            const bool probe = std::string(path).find(".qel-write-check-") != std::string::npos;
            if (probe == c.on_probe) {
                errno = c.err;
                return -1;
            }
            return ::open(path, flags, mode);
        };
        const auto a = app::install_access_check(exe, refuse);
        EXPECT_EQ(a.state, c.state) << c.err;
        EXPECT_EQ(a.folder, c.state == "ok" ? "" : tmp.path()) << c.err;
        // The folder is this account's own: its write bit is the fix.
        EXPECT_EQ(a.command, c.state == "ok" ? "" : "chmod -R u+w -- " + tmp.path()) << c.err;
    }
    EXPECT_EQ(app::install_access_check("qel-vevu").state, "ok");  // no parent folder
}
