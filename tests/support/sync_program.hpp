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

// One library on two programs: `a` makes it (keychain entry `keychain`-a) and opens it, `b`
// puts it back from a's recovery phrase (entry `keychain`-b) and opens its own copy.
inline void one_library_on_two(SyncProgram& a, SyncProgram& b, const std::string& keychain) {
    const Json kit = ok(a.page->invoke("vault_init", {{"accountPath", (a.home / "data" / "ovik-account.json").string()},
                                                      {"keychainAccount", keychain + "-a"},
                                                      {"username", "reader"},
                                                      {"password", kPassword},
                                                      {"remember", false}},
                                       std::chrono::seconds(60)));
    a.open_library();
    ok(b.page->invoke("vault_recover", {{"keychainAccount", keychain + "-b"}, {"mnemonic", kit["mnemonic"]}, {"recoveryFileContents", ""}},
                      std::chrono::seconds(60)));
    b.open_library();
}

// `b` joins `a`'s group as `name` with a pairing code; true once b's poll says it is in.
inline bool pair_by_code(SyncProgram& a, SyncProgram& b, const std::string& name) {
    const Json pairing = ok(a.page->invoke("sync_pair_start"));
    ok(b.page->invoke("sync_pair_join", {{"payload", pairing["payload"]}, {"name", name}}, std::chrono::seconds(30)));
    a.poll();
    return b.poll()["joined"] == true;
}

}  // namespace ovik::test
