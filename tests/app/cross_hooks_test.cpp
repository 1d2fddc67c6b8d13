// What one subsystem stops in the others, in a whole application: the phone server's PIN
// lock-down and a vault switch against a running local API, phone server and Discord bridge
// status, and the switch's recovery of a restore cut short in the vault it opens.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "library/restore_journal.hpp"
#include "one_app.hpp"
#include "remote/remote.hpp"
#include "remote/remote_state.hpp"
#include "support/curl_tool.hpp"
#include "support/scoped_env.hpp"

namespace ovik::test {
namespace {

using namespace std::chrono_literals;
using ipc::Json;
namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Where in the shell's events `name` first comes, or -1.
int event_index(const RecordingShell& shell, const std::string& name) {
    const auto events = shell.events();
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i].first == name) return static_cast<int>(i);
    return -1;
}

// An application with its library open, the local API and the phone server running (its
// certificate under the test's own data folder), and one phone paired but not yet unlocked.
struct Services {
    TempDir data;
    ScopedEnvVar data_env{"LOCALAPPDATA", data.path()};
    OneApp a{"cross-hooks"};
    std::uint16_t api_port = 0;
    std::string base;  // the phone server
    std::string phone;  // curl's options for the phone: no certificate check, its cookie jar

    Services() {
        a.open_library();
        a.save_card("c1");
        api_port = free_loopback_port();
        EXPECT_EQ(a.call("local_api_apply", {{"patch", {{"enabled", true}, {"port", api_port}}}})["running"], true);
        EXPECT_EQ(api_status(), 401);
        const auto port = free_loopback_port();
        EXPECT_EQ(a.call("remote_start", {{"port", port}}, 60s)["running"], true);
        a.call("remote_set_pin", {{"pin", "2468"}}, 30s);
        base = "https://localhost:" + std::to_string(port);
        const std::string jar = a.dir / "cookies";
        phone = "-k -c " + jar + " -b " + jar + " ";
        EXPECT_EQ(Json::parse(curl(phone + base + "/api/session").body)["state"], "locked");
    }
    int api_status() { return curl("http://127.0.0.1:" + std::to_string(api_port) + "/v1/status").status; }
    CurlResult phone_post(const std::string& path, const std::string& body) {
        return curl(phone + "-H 'content-type: application/json' --data '" + body + "' " + base + path);
    }
    std::shared_ptr<remote::RemoteShared> shared() { return remote::current_shared(a.app.state().remote); }
};

TEST(CrossHooks, TheTenthWrongPinStopsTheBotAndTheLocalApiBeforeTheVaultLocks) {
    Services s;
    {
        // Nine wrong PINs already, their back-off over.
        auto shared = s.shared();
        ASSERT_NE(shared, nullptr);
        std::lock_guard lock(shared->mu);
        shared->pin_fails = 9;
        shared->pin_blocked_until = 0;
    }
    s.a.shell.clear_events();
    const auto wrong = s.phone_post("/api/pin", R"({"pin":"1357"})");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(Json::parse(wrong.body), Json({{"error", "locked out"}, {"locked_out", true}}));

    EXPECT_EQ(s.a.call("vault_is_unlocked"), false);
    EXPECT_EQ(s.api_status(), 0);
    EXPECT_EQ(s.a.invoke("local_api_status")->error, "vault is locked");
    const int bot = event_index(s.a.shell, "discord://status");
    ASSERT_GE(bot, 0);
    EXPECT_EQ(s.a.shell.events()[bot].second["state"], "off");
    EXPECT_LT(bot, event_index(s.a.shell, "remote://lockdown"));
}

TEST(CrossHooks, AVaultSwitchStopsTheLocalApiRelocksPhonesDropsTheirLeasesAndSettlesARestore) {
    Services s;
    ASSERT_EQ(s.phone_post("/api/pin", R"({"pin":"2468"})").body, R"({"ok":true})");
    ASSERT_EQ(s.phone_post("/api/lease/take", R"({"key":"card:c1"})").body, R"({"ok":true})");
    // The move check asks the phone server's leases.
    const auto check = s.a.invoke("vault_move_check", {{"ids", {"c1"}}});
    ASSERT_TRUE(check->error);
    EXPECT_NE(check->error->find(" is editing one of these characters or their chats right now."), std::string::npos) << *check->error;

    const fs::path extra = s.a.dir / "second";
    // The person chose the new vault's folder in a dialog.
    s.a.app.state().grants.granted("folder", {s.a.dir.path()});
    const std::string id = s.a.call("vault_add", {{"name", "Second"}, {"root", extra}}, 60s)["entry"]["id"];
    // A restore into the second vault was cut short after it moved a file over the old one.
    const fs::path staging = extra / library::kRestoreStagingName;
    write_text(extra / "note.txt", "restored");
    write_text(staging / "old" / "0", "kept");
    library::journal_write(staging.string(), {"r1", {{(extra / "note.txt").string(), (staging / "files/0").string(), (staging / "old/0").string(), true}}, {}});

    s.a.shell.clear_events();
    s.a.call("vault_switch", {{"id", id}}, 60s);
    EXPECT_EQ(s.a.call("vaults_list")["open"], id);

    EXPECT_EQ(s.api_status(), 0);
    EXPECT_EQ(s.a.call("local_api_status")["running"], false);
    EXPECT_EQ(s.phone_post("/api/lease/take", R"({"key":"card:c1"})").status, 401);
    {
        auto shared = s.shared();
        ASSERT_NE(shared, nullptr);
        std::lock_guard lock(shared->mu);
        EXPECT_TRUE(shared->leases.empty());
        for (const auto& d : shared->devices) EXPECT_EQ(d.unlocked_until, 0u) << d.name;
    }
    EXPECT_GE(event_index(s.a.shell, "remote://state"), 0);
    EXPECT_GE(event_index(s.a.shell, "discord://status"), 0);

    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(read_text(extra / "note.txt"), "kept");
}

}  // namespace
}  // namespace ovik::test
