// The installer flow: refused on this platform before anything is fetched; beneath that, with
// a check of the test's own, its folder, progress, length, cancel, busy and redirect rules.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/error.hpp"

#include <thread>

#include "core/sha256.hpp"
#include "core/hex.hpp"
#include "fakes/download_site.hpp"
#include "fakes/http_server.hpp"
#include "models/fetch_support.hpp"
#include "models/local_apps/ollama_install.hpp"
#include "models/support.hpp"
#include "support/error_of.hpp"
#include "support/http_loop.hpp"

namespace ovik::models {
namespace {

namespace fs = std::filesystem;

using Json = nlohmann::json;

std::string sha_hex(const std::string& s) {
    return core::hex(core::sha256(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())));
}

class Install : public ::testing::Test {
protected:
    // A check that stands in for a platform signature check: the file's digest against the
    // one the site publishes.
    InstallerCheck digest_check() {
        return [this](const fs::path& installer) {
            if (!fs::exists(installer)) throw Error("run");
            checked.push_back(installer);
            if (!digest || *digest != sha_hex(test::file_text(installer))) throw Error("unsigned");
        };
    }
    InstallOptions options() {
        InstallOptions o;
        o.site = site.origin();
        o.temp_parent = dir.path();
        o.check = digest_check();
        return o;
    }
    std::string install(InstallOptions o) {
        try {
            return loop.run(ollama_install(loop.http, flags, ipc::Channel(1, channel), std::move(o))) ? "true" : "false";
        } catch (const Error& e) {
            return e.what();
        }
    }
    fs::path installer() const { return dir / "QelVode/OllamaSetup.exe"; }

    test::HttpLoop loop;
    test::ScratchDir dir;
    fakes::DownloadSite site;
    InstallFlags flags;
    std::shared_ptr<test::RecordingChannel> channel = std::make_shared<test::RecordingChannel>();
    std::optional<std::string> digest;
    std::vector<fs::path> checked;
};

TEST_F(Install, ThisPlatformRefusesBeforeDownloadingAnything) {
    InstallOptions o = options();
    o.check = nullptr;
    EXPECT_EQ(install(o), "unsigned");
    EXPECT_TRUE(site.requests().empty());
    EXPECT_FALSE(fs::exists(dir / "QelVode"));
    EXPECT_FALSE(flags.busy.load());
}

TEST_F(Install, DownloadsWithProgressThenChecks) {
    const std::string bytes(9 * 1024 * 1024 + 5, 'i');
    site.set_file({bytes, true});
    digest = sha_hex(bytes);
    EXPECT_EQ(install(options()), "true");
    // A message each time at least 4 MiB more have arrived, none at the start or the end.
    const auto messages = channel->messages();
    ASSERT_EQ(messages.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(messages[i].size(), 3u);
        EXPECT_EQ(messages[i]["t"], "progress");
        EXPECT_EQ(messages[i]["total"], bytes.size());
        EXPECT_GE(messages[i]["done"].get<std::uint64_t>(), (i + 1) * 4194304u);
        EXPECT_LT(messages[i]["done"].get<std::uint64_t>(), (i + 2) * 4194304u);
    }
    EXPECT_EQ(messages[0].dump().find("{\"done\":"), 0u);  // keys in ascending order
    EXPECT_EQ(messages[2].dump(), R"({"t":"verifying"})");
    EXPECT_EQ(test::file_text(installer()), bytes);  // kept after a good check
    struct stat st{};
    ASSERT_EQ(::lstat((dir / "QelVode").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(flags.busy.load());
}

TEST_F(Install, TheCheckDecides) {
    const std::string bytes = "small installer";
    site.set_file({bytes, false});
    struct Case {
        std::optional<std::string> published;
        std::string expected;
    };
    std::string wrong = sha_hex(bytes);
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    for (const auto& c : std::vector<Case>{{sha_hex(bytes), "true"}, {wrong, "unsigned"}, {std::nullopt, "unsigned"}}) {
        digest = c.published;
        channel = std::make_shared<test::RecordingChannel>();
        EXPECT_EQ(install(options()), c.expected);
        // Under 4 MiB and without a declared length: only the verifying message.
        ASSERT_EQ(channel->messages().size(), 1u);
        EXPECT_EQ(channel->messages()[0].dump(), R"({"t":"verifying"})");
        EXPECT_TRUE(fs::exists(installer()));  // kept whatever the check said
    }
    // The file gone before the check: the check cannot open it.
    InstallOptions o = options();
    o.check = [this](const fs::path& p) {
        fs::remove(p);
        digest_check()(p);
    };
    EXPECT_EQ(install(o), "run");
}

// Sets the cancel flag when the first message arrives.
class CancellingChannel : public ipc::ChannelSink {
public:
    explicit CancellingChannel(InstallFlags& f) : flags(f) {}
    bool send(std::uint64_t, const Json&) override {
        flags.cancel.store(true);
        return true;
    }
    InstallFlags& flags;
};

TEST_F(Install, ShortBodiesCancelsAndRefusedRedirectsLeaveNoFile) {
    site.set_file({std::string(100000, 'x'), true, 5000});
    EXPECT_EQ(install(options()), "download");  // cut off: a failed read
    EXPECT_FALSE(fs::exists(installer()));

    // A redirect to an http address is not followed: its answer is not the installer.
    fakes::HttpServer moved;
    moved.route("GET", "/download/OllamaSetup.exe", [&](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
        r.respond(302, "", {{"Location", site.origin() + "/download/OllamaSetup.exe"}});
    });
    InstallOptions o = options();
    o.site = moved.base_url();
    const auto fetched = site.requests().size();
    EXPECT_EQ(install(o), "download");
    EXPECT_EQ(site.requests().size(), fetched);

    // A cancel before the install has no effect: the install clears the flag.
    site.set_file({std::string(9 * 1024 * 1024, 'x'), false});
    digest = sha_hex(std::string(9 * 1024 * 1024, 'x'));
    flags.cancel.store(true);
    EXPECT_EQ(install(options()), "true");

    // A cancel during the download (set as the first progress message arrives) resolves false.
    const auto checks = checked.size();
    auto cancelling = std::make_shared<CancellingChannel>(flags);
    EXPECT_FALSE(loop.run(ollama_install(loop.http, flags, ipc::Channel(1, cancelling), options())));
    EXPECT_FALSE(fs::exists(installer()));
    EXPECT_EQ(checked.size(), checks);
    EXPECT_FALSE(flags.busy.load());
}

TEST_F(Install, OneInstallAtATime) {
    flags.busy.store(true);
    EXPECT_EQ(install(options()), "busy");
    EXPECT_TRUE(flags.busy.load());  // the running install keeps its flag
    EXPECT_TRUE(site.requests().empty());
}

TEST(InstallFolder, APlantedLinkOrForeignModeIsRefused) {
    test::ScratchDir dir;
    EXPECT_EQ(private_temp_folder(dir.path()), dir / "QelVode");
    ::chmod((dir / "QelVode").c_str(), 0755);
    EXPECT_FALSE(private_temp_folder(dir.path()));
    test::ScratchDir other;
    fs::create_directories(other / "elsewhere");
    ::chmod((other / "elsewhere").c_str(), 0700);
    fs::create_directory_symlink(other / "elsewhere", other / "QelVode");
    EXPECT_FALSE(private_temp_folder(other.path()));
}

}  // namespace
}  // namespace ovik::models
