// Launches of the real program: card files given at start wait for the page; a later launch
// reports the options it could not honour, hands its files and links to the running instance
// and ends with status 0.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/bridge_client.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;
namespace fs = std::filesystem;

namespace {

struct LaunchHome {
    fs::path dir = ovik::test::make_temp_dir();
    ~LaunchHome() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path card(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return dir / name;
    }
};

}  // namespace

TEST(LaunchE2e, FilesOfTheFirstAndOfALaterLaunchReachThePage) {
    LaunchHome home;
    const auto first_card = home.card("first.png", "one");
    const auto later_card = home.card("Later.JSON", "two");

    ovik::test::Child first(OVIK_BINARY, ovik::test::child_env(home.dir), {first_card.string(), "notes.txt"});
    const auto bridge = Json::parse(first.read_line(30s));
    const auto port = bridge.at("port").get<std::uint16_t>();
    const auto token = bridge.at("token").get<std::string>();
    auto page = BridgeClient::ipc(port, token, "main");
    EXPECT_EQ(ok(page->invoke("take_external_opens")), Json::parse(R"([{"kind":"file","name":"first.png","data":"b25l"}])"));
    EXPECT_EQ(ok(page->invoke("cli_launch_take")), Json::parse(R"({"tray":false,"account":null,"passwordStdin":false})"));

    struct Case {
        std::vector<std::string> args;
        std::string printed;  // what the later launch prints, empty for nothing
    } cases[] = {
        {{"--tray", later_card.string(), "QELCHAT://card/import?id=7"},
         "Qel Vevu: Qel Vevu is already running, so this launch did nothing. Its --account and --password-stdin were not used."},
        {{"--account", "alice"},
         "Qel Vevu: Qel Vevu is already running, so this launch brought its window forward. Its --account and --password-stdin were not used."},
        {{}, ""},
    };
    for (const auto& c : cases) {
        ovik::test::Child later(OVIK_BINARY, ovik::test::child_env(home.dir), c.args);
        if (!c.printed.empty()) {
            EXPECT_EQ(later.read_line(30s), c.printed);
        }
        const auto status = later.wait_exit(30s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
    // One announcement for the link, one for the file.
    page->wait_event("external-open", 10s);
    page->wait_event("external-open", 10s);
    EXPECT_EQ(ok(page->invoke("take_external_opens")),
              Json::parse(R"([{"kind":"url","url":"QELCHAT://card/import?id=7"},{"kind":"file","name":"Later.JSON","data":"dHdv"}])"));
    // The reports of the two launches with options, one line each.
    const std::string log = ovik::test::read_file(home.dir / "data" / "vode.qel.desktop" / "cli.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_NE(log.find(" UTC  Qel Vevu is already running, so this launch did nothing."), std::string::npos) << log;
}
