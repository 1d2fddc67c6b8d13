// File dialogs in the headless shell: the page asks on /ipc, the desktop answers on /platform,
// and the chosen paths reach the dialog handler before the page sees them.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "core/runtime.hpp"
#include "platform/headless_shell.hpp"
#include "support/bridge_client.hpp"
#include "support/temp_folder.hpp"

namespace ovik::platform {
namespace {

using test::BridgeClient;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The runtime is declared before the shell that uses it, so it is destroyed later. Each test gets
// its own folder, runtime and shell.
struct Dialogs : ::testing::Test {
    test::TempFolder dir;
    core::Runtime runtime{{.io_threads = 2, .blocking_threads = 2}};
    std::unique_ptr<HeadlessShell> shell;
    std::thread loop;
    std::mutex mutex;
    // Guarded by the mutex, because the dialog handler fills it from outside the test's thread.
    std::vector<std::pair<std::string, std::vector<std::string>>> granted;

    void SetUp() override {
        HeadlessOptions options;
        options.bridge_file = std::filesystem::path(dir.path()) / "bridge.json";
        shell = std::make_unique<HeadlessShell>(options, runtime);
        // Installed before start, so no page can ask for a dialog while the handler is still
        // missing.
        shell->set_dialog_handler([this](const std::string& kind, const std::vector<std::string>& paths) {
            std::lock_guard lock(mutex);
            granted.emplace_back(kind, paths);
        });
        shell->start();
        shell->create_window({"main", "Qel Vevu", "index.html", 800, 600, false, {}, {}});
        // The loop gets its own thread, which leaves the test's thread free to play both page and
        // desktop.
        loop = std::thread([this] { shell->run(); });
    }
    void TearDown() override {
        // The order matters: exit lets run return, join waits for that, and only then may the
        // shell be destroyed, since the loop thread still uses it until then.
        shell->exit(0);
        loop.join();
        shell.reset();
    }
    std::unique_ptr<BridgeClient> page() { return BridgeClient::ipc(shell->port(), shell->token()); }
    std::unique_ptr<BridgeClient> desktop() { return BridgeClient::platform(shell->port(), shell->token()); }
    static Json result_of(BridgeClient& c, int id) {
        // A message lacking either field falls back to "" or -1, which matches no result awaited
        // here, so it is passed over without an exception.
        return c.wait_for([&](const Json& m) { return m.value("t", "") == "dialog-result" && m.value("id", -1) == id; });
    }
};

TEST_F(Dialogs, WithoutADesktopADialogIsCancelled) {
    auto p = page();
    p->send(Json{{"t", "dialog"}, {"id", 1}, {"kind", "open"}});
    EXPECT_EQ(result_of(*p, 1)["paths"], Json::array());
    // A kind such as "delete" also gets an answer with an empty list, so the page is not left
    // waiting. Neither request may reach the dialog handler.
    p->send(Json{{"t", "dialog"}, {"id", 2}, {"kind", "delete"}});
    EXPECT_EQ(result_of(*p, 2)["paths"], Json::array());
    std::lock_guard lock(mutex);
    EXPECT_TRUE(granted.empty());
}

TEST_F(Dialogs, TheFirstDesktopAnswerWinsAndIsGrantedBeforeThePageHearsIt) {
    auto first = desktop(), second = desktop();
    // The pings show that both desktops are connected before the page asks. Otherwise the request
    // could find no desktop and be cancelled, as in the test above.
    ASSERT_TRUE(first->ping());
    ASSERT_TRUE(second->ping());
    auto p = page();
    p->send(Json{{"t", "dialog"}, {"id", 7}, {"kind", "open"}, {"multiple", false}, {"title", "Pick"}, {"defaultPath", "/x"}});
    auto is_dialog = [](const Json& m) { return m.value("t", "") == "dialog"; };
    const Json asked = first->wait_for(is_dialog);
    EXPECT_EQ(second->wait_for(is_dialog), asked);
    EXPECT_EQ(asked["window"], "main");
    EXPECT_EQ(asked["kind"], "open");
    EXPECT_EQ(asked["multiple"], false);
    EXPECT_EQ(asked["title"], "Pick");
    EXPECT_EQ(asked["defaultPath"], "/x");

    // Two connections' messages have no order between them: the late answer is sent once the
    // first has been heard.
    second->send(Json{{"t", "dialog-result"}, {"id", asked["id"]}, {"paths", {"/a/one.png", "/a/two.png"}}});
    EXPECT_EQ(result_of(*p, 7)["paths"], Json({"/a/one.png"}));  // one choice asked, one kept
    first->send(Json{{"t", "dialog-result"}, {"id", asked["id"]}, {"paths", {"/late"}}});
    // The pings act as barriers: the first lets the shell get past the late answer, the second
    // lets anything it sent to the page arrive. Without them the counts below could be taken too
    // early.
    ASSERT_TRUE(first->ping());
    ASSERT_TRUE(p->ping());
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(granted.size(), 1u);
        EXPECT_EQ(granted[0].first, "open");
        EXPECT_EQ(granted[0].second, std::vector<std::string>{"/a/one.png"});
    }
    int results = 0;
    // Each comparison adds 0 or 1, so the sum is the number of results the page received; a second
    // one from "/late" would make it 2.
    for (const auto& m : p->received()) results += m.value("t", "") == "dialog-result";
    EXPECT_EQ(results, 1);
}

}  // namespace
}  // namespace ovik::platform
