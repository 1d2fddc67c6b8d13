// The update questions and the .deb update against a loopback download site, real packages
// built with dpkg-deb, a test key and the stand-in pkexec: only a package of this program,
// signed with the updater's key, is handed to apt-get as root; anything else is refused with
// nothing run, and the private download folder never outlives the call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/debupdate.hpp"
#include "core/base64.hpp"
#include "core/ed25519.hpp"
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

    void SetUp() override {
        test::put_file(program, "program");
        test::put_file(dir / "dpkg/qel-vevu:amd64.list", "/opt\n" + fs::canonical(program).string() + "\n");
        fs::create_directories(dir / "tmp");
    }
    PackageFacts facts() const {
        PackageFacts f;
        f.program = program;
        f.dpkg_info = dir / "dpkg";
        f.public_key = core::base64url_encode(core::ed25519_public(kUpdaterSeed));
        f.temp_parent = dir / "tmp";
        return f;
    }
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

TEST_F(DebUpdate, ASignedPackageOfThisProgramGoesToAptGetAsRoot) {
    const std::string bytes = deb("qel-vevu");
    publish(bytes, signature_of(bytes, kUpdaterSeed));
    test::FakePkexec pkexec("0");
    EXPECT_EQ(update(facts()), "<no error>");
    const auto calls = pkexec.calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 4u);
    EXPECT_EQ(calls[0][0], "/usr/bin/apt-get");
    EXPECT_EQ(calls[0][1], "install");
    EXPECT_EQ(calls[0][2], "-y");
    EXPECT_TRUE(calls[0][3].starts_with(dir / "tmp/qel-vevu-update-")) << calls[0][3];
    EXPECT_TRUE(calls[0][3].ends_with(".deb"));
    EXPECT_FALSE(download_folder_left());

    // The prompt dismissed: "cancelled", and the download still goes.
    pkexec.set_mode("126");
    EXPECT_EQ(update(facts()), "cancelled");
    EXPECT_EQ(pkexec.calls().size(), 2u);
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
