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
