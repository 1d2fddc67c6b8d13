// Extensions through the bridge, as the page drives them: a test-signed package installed from
// a file, loaded and its sound read; a release from the fake registry (its keys given through
// the ext_registry_keys setting) installed, announced, then withdrawn by a newer list.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "fakes/ext_packages.hpp"
#include "fakes/ext_registry.hpp"
#include "fakes/http_server.hpp"
#include "support/bridge_client.hpp"
#include "support/file_dialog.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;
namespace fakes = ovik::fakes;

namespace {

// Runs the real program against a fake registry and drives its extension commands over the bridge,
// as the page would. Each test builds its own fixture, signs a package with a fresh author key,
// then installs it from a file or from the registry and checks the replies. Members of the fixture
// are built in the order they are declared: the registry must exist before the program is given
// its address, and the page connects with the running program's port and token. Destruction runs
// the other way, so the program goes before the home directory's cleanup and the registry last.
struct ExtApp {
    fakes::FakeRegistry registry;
    std::filesystem::path home = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{home};
    ovik::test::Running app{home, {"OVIK_EXT_REGISTRY=" + registry.base()}};
    std::unique_ptr<BridgeClient> page = BridgeClient::ipc(app.port, app.token, "main");
    std::string root = (home / "Documents" / "qel-vode" / "library").string();

    // The library is started first, then the two settings are written. The registry's keys reach
    // the program only here, after it is already running, so this must come before any registry
    // command.
    ExtApp() {
        ovik::test::start_library(*page, {(home / "data" / "ovik-account.json").string(),
                                          "e2e-ext-" + std::to_string(::getpid()), root, "tinker"});
        setting("extensions", Json{{"anySource", true}}.dump());
        setting("ext_registry_keys", Json(registry.keys()).dump());
    }
    // The value travels as a string, so a caller with structured data passes its JSON text from
    // dump().
    void setting(const std::string& key, const std::string& value) {
        ok(page->invoke("settings_set", {{"key", key}, {"value", value}}));
    }
    // Whole seconds since the epoch, the unit in which the tests stamp the registry's revocation
    // lists.
    std::int64_t now() const {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
};

}  // namespace

TEST(ExtensionsE2e, AFilePackageInstallsLoadsAndPlaysItsSound) {
    ExtApp x;
    auto& page = *x.page;
    fakes::SigningKey author;
    // The hex escape ends at the "s", which is no hex digit, so this is nine bytes with one
    // control byte among them.
    const std::string ding = "ID3\x04sound";
    const std::string zip = fakes::signed_package(author, fakes::manifest_for(author, "hello.ext"), {{"ding.mp3", ding}});
    const std::string path = (x.home / "hello.qelext").string();
    // The temporary stream is closed at the end of this statement, so the whole package is on disk
    // before the program is asked about it.
    std::ofstream(path, std::ios::binary) << zip;

    EXPECT_EQ(ok(page.invoke("ext_launch_state")), Json({{"safe_mode", nullptr}}));
    // The user picks the package file.
    auto desktop = BridgeClient::platform(x.app.port, x.app.token);
    ASSERT_TRUE(desktop->ping());
    EXPECT_EQ(ovik::test::choose_in_dialog(page, *desktop, "open", {path}), Json({path}));
    const Json shown = ok(page.invoke("ext_inspect", {{"path", path}}));
    // The hash is that of the package file's own bytes, worked out here independently of the
    // program.
    EXPECT_EQ(shown["sha256"], fakes::sha256_hex_of(zip));
    EXPECT_EQ(shown["replaces"], nullptr);
    // The hash from the inspection goes back in, so the install names the bytes that were shown
    // and not just a path.
    const Json info = ok(page.invoke("ext_install", {{"path", path}, {"sha256", shown["sha256"]}}));
    EXPECT_EQ(info["source"], "file");
    EXPECT_EQ(ok(page.invoke("ext_list")).size(), 1u);
    const Json loaded = ok(page.invoke("ext_load", {{"id", "hello.ext"}}));
    EXPECT_EQ(loaded["manifest"]["id"], "hello.ext");
    // The sound comes back as base64 text, which carries the control byte unchanged through the
    // JSON reply.
    EXPECT_EQ(ok(page.invoke("ext_asset", {{"id", "hello.ext"}, {"name", "ding.mp3"}})),
              ovik::core::base64_encode(ovik::core::as_bytes(ding)));
    // Not wrapped in ok(), because the error itself is what is checked.
    const auto missing = page.invoke("ext_asset", {{"id", "hello.ext"}, {"name", "none.wav"}});
    EXPECT_EQ(missing.error, "ext_err:not_found");
    ok(page.invoke("ext_running", {{"on", true}}));
    ok(page.invoke("ext_remove", {{"id", "hello.ext"}, {"keepData", false}}));
    EXPECT_EQ(ok(page.invoke("ext_list")).size(), 0u);
}

TEST(ExtensionsE2e, ARegistryReleaseInstallsAndAWithdrawalStopsIt) {
    ExtApp x;
    auto& page = *x.page;
    fakes::SigningKey author;
    const std::string zip = fakes::signed_package(author, fakes::manifest_for(author, "reg.ext", "1.0.0"));
    // The entry repeats the id and version of the manifest and the public half of the key that
    // signed the package.
    x.registry.publish(zip, {{"id", "reg.ext"}, {"version", "1.0.0"}, {"author_key", author.public_b64url()},
                             {"permissions", Json::array()}, {"net", Json::array()}});
    // A list that withdraws nothing, stamped with the present time, is in place before the release
    // is prepared.
    x.registry.set_revocations(x.now());

    const Json prepared = ok(page.invoke("ext_reg_prepare", {{"id", "reg.ext"}, {"version", "1.0.0"}}, 30s));
    EXPECT_EQ(prepared["sha256"], fakes::sha256_hex_of(zip));
    // The install is given only the hash, which ties it to the release prepared just before.
    const Json installed = ok(page.invoke("ext_reg_install", {{"sha256", prepared["sha256"]}}, 30s));
    EXPECT_EQ(installed["source"], "ovik");
    page.wait_event("ext-registry-changed");
    EXPECT_EQ(ok(page.invoke("ext_load", {{"id", "reg.ext"}}))["manifest"]["version"], "1.0.0");
    EXPECT_EQ(ok(page.invoke("ext_reg_status"))["state"], "fresh");

    // One second is added so that this list is newer than the first even when both are made within
    // the same second.
    x.registry.set_revocations(x.now() + 1, Json::array({{{"id", "reg.ext"}, {"versions", {"1.0.0"}},
                                                          {"reason", "withdrawn by review"}}}));
    const Json status = ok(page.invoke("ext_reg_refresh", Json::object(), 30s));
    EXPECT_EQ(status["items"][0]["revoked"], "withdrawn by review");
    page.wait_event("ext-registry-changed");
    // The same load succeeded before the refresh, so the new list alone makes it fail. The error
    // ends with the list's own reason.
    EXPECT_EQ(page.invoke("ext_load", {{"id", "reg.ext"}}).error, "ext_err:revoked:withdrawn by review");
}

TEST(ExtensionsE2e, StorageRoundTripAndARequestSentHeldDeniedThenSentOnce) {
    ExtApp x;
    auto& page = *x.page;
    fakes::SigningKey author;
    const std::string zip = fakes::signed_package(author, fakes::manifest_for(author, "net.ext"));
    const std::string path = (x.home / "net.qelext").string();
    std::ofstream(path, std::ios::binary) << zip;
    auto desktop = BridgeClient::platform(x.app.port, x.app.token);
    ASSERT_TRUE(desktop->ping());
    ovik::test::choose_in_dialog(page, *desktop, "open", {path});
    ok(page.invoke("ext_install", {{"path", path}, {"sha256", fakes::sha256_hex_of(zip)}}));

    // The value is JSON kept as text, and the read below expects the same characters back.
    ok(page.invoke("ext_storage_set", {{"id", "net.ext"}, {"key", "k"}, {"value", "{\"n\":1}"}, {"scope", "vode:c1"}}));
    EXPECT_EQ(ok(page.invoke("ext_storage_get", {{"id", "net.ext"}, {"key", "k"}, {"scope", "vode:c1"}})), "{\"n\":1}");
    EXPECT_EQ(ok(page.invoke("ext_storage_copy_vode", {{"from", "c1"}, {"to", "c2"}})), Json::array());
    // One key was stored under c1 and copied to c2, so the only extension exports two scoped
    // entries.
    EXPECT_EQ(ok(page.invoke("ext_storage_export"))[0]["scoped"].size(), 2u);

    fakes::HttpServer service;
    service.route("GET", "/hello", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(200, "hello"); });
    // The grant names chat c1, the same chat that the requests below give as their vodeId and
    // scope.
    x.setting("ext_grants", Json{{"chats", {{"c1", {{"net.ext", Json::object()}}}}}}.dump());
    ok(page.invoke("ext_net_local", {{"id", "net.ext"}, {"host", "127.0.0.1"}, {"port", service.port()}, {"on", true}}));
    const Json request = {{"method", "GET"}, {"url", service.url("/hello")}};
    // Sends the same request each time. The reply holds a response, a review to be answered or an
    // error, depending on the level and on earlier answers.
    auto ask = [&](bool user) {
        return ok(page.invoke("ext_net_request", {{"id", "net.ext"}, {"vodeId", "c1"}, {"scopes", {"vode:c1"}},
                                                  {"userStarted", user}, {"request", request}}, 30s));
    };
    ok(page.invoke("ext_net_set_level", {{"id", "net.ext"}, {"level", "allowed"}}));
    EXPECT_EQ(ask(false)["response"]["body"], "hello");

    ok(page.invoke("ext_net_set_level", {{"id", "net.ext"}, {"level", "ask"}}));
    // Each round needs a new plan id from its own held request. The streak flag is false for the
    // first two denials and true for the third (i == 2).
    for (int i = 0; i < 3; ++i) {
        const Json held = ask(true);
        ASSERT_TRUE(held["review"].is_object()) << held.dump();
        const Json denied = ok(page.invoke("ext_net_answer", {{"id", "net.ext"}, {"planId", held["review"]["planId"]},
                                                              {"answer", "deny"}}));
        EXPECT_EQ(denied["error"], "net_denied");
        EXPECT_EQ(denied["streakBlocked"], i == 2);
    }
    // After three denials the request is refused outright, with no review to answer.
    EXPECT_EQ(ask(true)["error"], "net_blocked");
    // Setting the level again lifts the block, so the next request is held for review once more.
    ok(page.invoke("ext_net_set_level", {{"id", "net.ext"}, {"level", "ask"}}));
    const Json held = ask(true);
    const Json sent = ok(page.invoke("ext_net_answer", {{"id", "net.ext"}, {"planId", held["review"]["planId"]},
                                                        {"answer", "once"}}, 30s));
    EXPECT_EQ(sent["response"]["body"], "hello");
    EXPECT_EQ(sent["log"]["decision"], "allowed_once");
    // Six requests were asked for: the allowed one and the one answered "once" arrived, while the
    // three denied and the blocked one never reached the server.
    EXPECT_EQ(service.requests().size(), 2u);
}
