#pragma once
// One real program on a home of its own, for tests of sync between programs: its library opened
// in the home's usual place, and the sync calls those tests make over and over.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/bridge_client.hpp"
#include "support/program.hpp"

namespace ovik::test {

struct SyncProgram {
    std::filesystem::path home;
    std::unique_ptr<Running> app;
    std::unique_ptr<BridgeClient> page;

    SyncProgram(std::filesystem::path h, const std::vector<std::string>& env) : home(std::move(h)) {
        std::filesystem::create_directories(home);
        app = std::make_unique<Running>(home, env);
        page = BridgeClient::ipc(app->port, app->token, "main");
    }
    std::string root() const { return (home / "Documents" / "qel-vode" / "library").string(); }
    void open_library() {
        ok(page->invoke("claim_data_root", {{"root", root()}, {"accountId", "default"}}));
        ok(page->invoke("db_init", {{"dbPath", root() + "/ovik.db"}, {"legacyPath", nullptr}}, std::chrono::seconds(60)));
    }
    Json poll() { return ok(page->invoke("sync_poll", Json::object(), std::chrono::seconds(30))); }
    Json sync_now() { return ok(page->invoke("sync_now", Json::object(), std::chrono::seconds(60))); }
};

}  // namespace ovik::test
