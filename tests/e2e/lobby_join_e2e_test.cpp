// Two real programs signed in to one account find each other in the account's lobby on the
// loopback relay: one asks to join the other's group, both show the same code, the member
// refuses and then approves, and the asking device takes the group's library over its login,
// bringing its own library along; a copy of the group's library joins in place. Either way the
// device let in then links live with the member by itself, over the relay room alone and over
// the direct link alone, and the two libraries cross both ways. An ask waiting for the member
// gets its turns without focus.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "fakes/account_service.hpp"
#include "fakes/relay.hpp"
#include "support/bridge_client.hpp"
#include "support/private_network.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::kPassword;
using ovik::test::ok;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEmail = "ada@example.org";
constexpr const char* kAccountPassword = "long enough pw";

std::string card(const std::string& id, const std::string& name) {
    return Json{{"spec", "ovik_card"}, {"spec_version", "1.0"}, {"id", id}, {"data", {{"name", name}}}}.dump();
}

void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// One installation with the login "ann" (account `id`) and its library.
struct Home {
    fs::path home;
    std::string id;
    fs::path app() const { return home / "data" / "vode.qel.desktop"; }
    fs::path base() const { return home / "Documents" / "qel-vode"; }
    std::string from() const { return (base() / "ann").string(); }
    std::string account(const std::string& of) const { return (app() / ("ovik-account-" + of + ".json")).string(); }
    std::string pointer(const std::string& of) const { return (app() / ("ovik-data-dir-" + of + ".txt")).string(); }
    std::string staging() const { return (base() / "ann joining z2").string(); }

    Json plan() const {
        return {{"x_id", id},
                {"z_id", "z2"},
                {"username", "ann"},
                {"aside_name", "ann-aside"},
                {"base", base().string()},
                {"from", from()},
                {"aside", (base() / "ann-aside").string()},
                {"staging", staging()},
                {"x_account", account(id)},
                {"z_account", account("z2")},
                {"x_pointer", pointer(id)},
                {"z_pointer", pointer("z2")},
                {"z_keychain", "dek-z2"}};
    }
};

struct Device {
    std::unique_ptr<ovik::test::Running> app;
    std::unique_ptr<BridgeClient> page;

    Json call(const std::string& cmd, const Json& args = Json::object()) { return ok(page->invoke(cmd, args, 60s)); }
};

struct LobbyJoinE2e : ::testing::Test {
    // A member's rounds look for a router: nothing beyond loopback answers them.
    bool isolated = ovik::test::private_network();
    ovik::fakes::FakeAccountService svc;
    ovik::fakes::FakeRelay relay;
    Home desk{ovik::test::make_temp_dir(), "d1"};
    Home laptop{ovik::test::make_temp_dir(), "x1"};
    ovik::test::RemovedAtEnd desk_cleanup{desk.home}, laptop_cleanup{laptop.home};

    LobbyJoinE2e() {
        svc.add_account(kEmail, kAccountPassword);
        // The relay takes the account service's own tokens, as the real one checks them there.
        relay.sync().set_token_check([this](const std::string& token) { return svc.access_owner(token) == kEmail; });
    }

    // What the road under test adds to each program's environment.
    std::vector<std::string> road_env;

    Device start(const Home& h) {
        Device d;
        std::vector<std::string> env{"OVIK_ACCOUNT_API=" + svc.base_url(), "QEL_RELAY_URL=" + relay.base()};
        env.insert(env.end(), road_env.begin(), road_env.end());
        d.app = std::make_unique<ovik::test::Running>(h.home, std::move(env));
        d.page = BridgeClient::ipc(d.app->port, d.app->token, "main");
        return d;
    }

    // The login's library with one card, its pointer and the registry, signed in to the account.
    Device make_library(const Home& h, const std::string& card_id) {
        Device d = start(h);
        d.call("vault_init", {{"accountPath", h.account(h.id)}, {"keychainAccount", "dek-" + h.id}, {"username", "ann"},
                              {"password", kPassword}, {"remember", false}});
        d.call("claim_data_root", {{"root", h.from()}, {"accountId", h.id}});
        d.call("db_init", {{"dbPath", h.from() + "/ovik.db"}, {"legacyPath", nullptr}});
        d.call("card_save", {{"cardJson", card(card_id, "Card " + card_id)}, {"encryptImages", true}});
        put(h.pointer(h.id), h.from());
        put(h.app() / "ovik-accounts.json",
            Json{{"accounts", {{{"id", h.id}, {"username", "ann"}, {"basePath", h.base().string()}}}}, {"lastUsedId", h.id}}
                .dump());
        d.call("qel_sign_in_password", {{"email", kEmail}, {"password", kAccountPassword}});
        return d;
    }
};

std::vector<std::string> card_ids(Device& d) {
    std::vector<std::string> ids;
    for (const auto& row : d.call("card_list")) ids.push_back(row.value("id", ""));
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The one live road a test leaves open: the relay room (the published address leads nowhere)
// or the direct link (the relay's rooms refuse everyone).
enum class JoinRoad { Room, Direct };

struct LobbyJoinE2eRoad : LobbyJoinE2e, ::testing::WithParamInterface<JoinRoad> {
    LobbyJoinE2eRoad() {
        if (GetParam() == JoinRoad::Direct) relay.sync_refuse_next(503, "busy", 1'000'000);
        road_env.push_back(std::string("OVIK_SYNC_DIRECT_ADDRS=") + (GetParam() == JoinRoad::Direct ? "127.0.0.1" : "192.0.2.1"));
    }

    std::unique_ptr<Device> member;
    void turn() { member->page->invoke("sync_now", Json::object(), 60s); }
    static Json status(Device& d) { return d.call("sync_lobby_join_status", {{"name", "Laptop"}}); }

    // The member's unlocked library, sync on, with a card that exists before sync does: it
    // reaches a device let in only through a live session.
    void member_start() {
        member = std::make_unique<Device>(start(desk));
        member->call("vault_unlock_password", {{"accountPath", desk.account("d1")}, {"keychainAccount", "dek-d1"},
                                               {"password", kPassword}, {"remember", false}});
        member->call("db_init", {{"dbPath", desk.from() + "/ovik.db"}, {"legacyPath", nullptr}});
        member->call("card_save", {{"cardJson", card("c-desk2", "Card c-desk2")}, {"encryptImages", true}});
        member->call("sync_enable", {{"name", "Desk"}});
    }

    std::string group_found(Device& d) {
        turn();  // the member's advert
        const Json look = d.call("sync_lobby_look", {{"name", "Laptop"}});
        EXPECT_EQ(look["groups"].size(), 1U) << look.dump();
        if (look["groups"].size() != 1) return std::string();
        EXPECT_EQ(look["groups"][0]["devices"][0]["name"], "Desk");
        return look["groups"][0]["group"];
    }

    // Ask, then the member's turns: the asking device and the member show the same code.
    std::string ask_and_compare(Device& d, const std::string& group) {
        d.call("sync_lobby_ask", {{"group", group}, {"name", "Laptop"}});
        EXPECT_EQ(status(d)["state"], "waiting");
        turn();
        const Json view = status(d);
        EXPECT_EQ(view["state"], "compare");
        turn();
        const Json asks = member->call("sync_lobby_requests");
        EXPECT_EQ(asks.size(), 1U);
        EXPECT_EQ(view["codes"].size(), 1U);
        if (asks.size() != 1 || view["codes"].size() != 1) return std::string();
        EXPECT_EQ(asks[0]["code"], view["codes"][0]["code"]);
        EXPECT_EQ(asks[0]["name"], "Laptop");
        return asks[0]["rid"].get<std::string>();
    }

    // Nothing pressed: both devices' own schedules link them, and each library reaches the
    // other. The time it took is printed.
    void libraries_cross(Device& joined, const std::vector<std::string>& all) {
        using Clock = std::chrono::steady_clock;
        const auto began = Clock::now();
        std::vector<std::string> here, there;
        for (const auto deadline = began + 240s; Clock::now() < deadline; std::this_thread::sleep_for(1s)) {
            here = card_ids(joined);
            there = card_ids(*member);
            if (here == all && there == all) break;
        }
        EXPECT_EQ(here, all) << "on the device let in; its links: " << joined.call("sync_direct_status").dump();
        EXPECT_EQ(there, all) << "on the member; its links: " << member->call("sync_direct_status").dump()
;
        std::cerr << "both libraries crossed " << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count()
                  << " s after the join\n";
    }
};

// The home's folders and files (its sockets stay behind) into a new home, without the device
// file: another computer with a copy of the library.
void home_copy(const fs::path& from, const fs::path& to) {
    for (const auto& e : fs::recursive_directory_iterator(from)) {
        const fs::path target = to / e.path().lexically_relative(from);
        if (e.is_directory()) fs::create_directories(target);
        else if (e.is_regular_file() && e.path().filename() != "sync-device.json") fs::copy_file(e.path(), target);
    }
}

// A copy of the group's own library, never synced, joins in place; it and the member then
// link live and each gets the card the other made.
TEST_P(LobbyJoinE2eRoad, ACopyOfTheGroupsLibraryJoinsInPlaceAndSyncs) {
    Home twin{ovik::test::make_temp_dir(), "d1"};
    ovik::test::RemovedAtEnd twin_cleanup{twin.home};
    { Device first = make_library(desk, "c-desk"); }
    home_copy(desk.home, twin.home);
    member_start();
    Device copy = start(twin);
    copy.call("vault_unlock_password", {{"accountPath", twin.account("d1")}, {"keychainAccount", "dek-d1"},
                                        {"password", kPassword}, {"remember", false}});
    copy.call("db_init", {{"dbPath", twin.from() + "/ovik.db"}, {"legacyPath", nullptr}});
    copy.call("card_save", {{"cardJson", card("c-twin", "Card c-twin")}, {"encryptImages", true}});
    copy.call("qel_sign_in_password", {{"email", kEmail}, {"password", kAccountPassword}});
    const std::string group = group_found(copy);
    ASSERT_NE(group, "");
    const std::string rid = ask_and_compare(copy, group);
    member->call("sync_lobby_answer", {{"rid", rid}, {"ok", true}});
    EXPECT_EQ(status(copy)["state"], "joined");
    EXPECT_EQ(copy.call("sync_status", {{"ovikVault", nullptr}})["enabled"], true);
    libraries_cross(copy, {"c-desk", "c-desk2", "c-twin"});
    turn();  // the member takes the answered request off its list
    EXPECT_EQ(member->call("sync_lobby_requests"), Json::array());
}

TEST_P(LobbyJoinE2eRoad, AnApprovedDeviceTakesTheGroupsLibraryOverItsLoginAndSyncs) {
    { Device first = make_library(desk, "c-desk"); }
    member_start();
    Device asker = make_library(laptop, "c-laptop");
    const std::string group = group_found(asker);
    ASSERT_NE(group, "");

    const std::string refused = ask_and_compare(asker, group);
    member->call("sync_lobby_answer", {{"rid", refused}, {"ok", false}});
    EXPECT_EQ(status(asker)["state"], "denied");

    // A request withdrawn before the answer leaves the member's list at its next turn.
    EXPECT_NE(ask_and_compare(asker, group), "");
    asker.call("sync_lobby_cancel");
    EXPECT_EQ(status(asker)["state"], "none");
    turn();
    EXPECT_EQ(member->call("sync_lobby_requests"), Json::array());

    const std::string approved = ask_and_compare(asker, group);
    member->call("sync_lobby_answer", {{"rid", approved}, {"ok", true}});
    const Json done = status(asker);
    EXPECT_EQ(done["state"], "approved");  // the group holds another library
    EXPECT_EQ(done["by"], "Desk");
    EXPECT_EQ(asker.call("sync_lobby_look", {{"name", "Laptop"}})["pending"], Json::array({"Desk", true}));

    // The join: the library being left is copied out and set aside, the group's library is
    // built in staging under the arrived key, finished, given the copy, and takes over.
    asker.call("sync_join_prepare");
    asker.call("sync_merge_export", {{"settings", Json::object()}, {"extraImages", Json::object()}});
    const std::string merge = (laptop.app() / "sync-merge.zcbak").string();
    EXPECT_TRUE(fs::exists(merge));
    asker.call("sync_takeover_begin", {{"journal", laptop.plan()}});
    asker.call("vault_lock", {{"accountPath", laptop.account("x1")}, {"keychainAccount", "dek-x1"}, {"forget", false}});
    asker.call("claim_data_root", {{"root", laptop.staging()}, {"accountId", "z2"}});
    asker.call("sync_join_key");
    EXPECT_EQ(asker.page->invoke("sync_join_key", Json::object(), 60s).error, "Lock this vault first.");
    asker.call("db_init", {{"dbPath", laptop.staging() + "/ovik.db"}, {"legacyPath", nullptr}});
    asker.call("account_set_password", {{"accountPath", laptop.account("z2")}, {"keychainAccount", "dek-z2"},
                                        {"username", "ann"}, {"password", kPassword}, {"remember", false}});
    const Json finished = asker.call("sync_join_finish", {{"name", "Laptop"}, {"asideId", "x1"}, {"asideName", "ann-aside"}});
    EXPECT_EQ(finished, Json({{"merge", merge}}));
    asker.call("backup_restore", {{"path", merge}});
    asker.call("sync_takeover_commit");
    EXPECT_FALSE(fs::exists(merge));
    EXPECT_EQ(asker.page->invoke("sync_merge_export", {{"settings", Json::object()}, {"extraImages", Json::object()}}, 60s)
                  .error,
              "That request has ended. Turn on sync again to ask once more.");

    // The login now opens the group's library, signed in, in the group, with the card it
    // brought (the group's own cards may be on their way in already).
    asker = Device{};
    asker = start(laptop);
    asker.call("vault_unlock_password", {{"accountPath", laptop.account("z2")}, {"keychainAccount", "dek-z2"},
                                         {"password", kPassword}, {"remember", false}});
    asker.call("db_init", {{"dbPath", laptop.from() + "/ovik.db"}, {"legacyPath", nullptr}});
    const auto brought = card_ids(asker);
    EXPECT_NE(std::find(brought.begin(), brought.end(), "c-laptop"), brought.end());
    // Its files were restored in staging and read at the login's folder now.
    const Json loaded = asker.call("card_load", {{"id", "c-laptop"}});
    EXPECT_EQ((loaded.is_string() ? Json::parse(loaded.get<std::string>()) : loaded)["data"]["name"], "Card c-laptop");
    EXPECT_EQ(asker.call("qel_account_info")["account"]["email"], kEmail);
    EXPECT_EQ(asker.call("sync_status", {{"ovikVault", nullptr}})["enabled"], true);
    libraries_cross(asker, {"c-desk", "c-desk2", "c-laptop"});
}

INSTANTIATE_TEST_SUITE_P(LobbyJoinE2e, LobbyJoinE2eRoad, ::testing::Values(JoinRoad::Room, JoinRoad::Direct),
                         [](const ::testing::TestParamInfo<JoinRoad>& info) {
                             return std::string(info.param == JoinRoad::Room ? "RelayRoom" : "DirectLink");
                         });

// With the window away and the Sync screen closed, an ask the member took up still gets a
// lobby turn at each 15-second timeout: the asker's reveal reaches the member's list of asks
// without focus, the Sync screen or Sync now.
TEST_F(LobbyJoinE2e, AnAskWaitingForTheMemberGetsItsTurnsWithoutFocus) {
    using Clock = std::chrono::steady_clock;
    const auto until = [](std::chrono::seconds limit, const std::function<bool()>& done) {
        for (const auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(500ms))
            if (done()) return true;
        return false;
    };
    Device member = make_library(desk, "c-desk");
    member.call("sync_enable", {{"name", "Desk"}});  // the wake's lobby turn posts the advert
    const auto enabled = Clock::now();
    Device asker = make_library(laptop, "c-laptop");
    Json look;
    ASSERT_TRUE(until(60s, [&] {
        look = asker.call("sync_lobby_look", {{"name", "Laptop"}});
        return look["groups"].size() == 1;
    })) << look.dump();
    asker.call("sync_lobby_ask", {{"group", look["groups"][0]["group"]}, {"name", "Laptop"}});

    // The person glances at the member's window: a focus turn (at most one per 20 seconds)
    // takes the request up, and the asking device answers the member's nonce with its reveal.
    // Focus comes no oftener than that, so no second focus turn can find the reveal.
    std::this_thread::sleep_until(enabled + 21s);
    bool compared = false;
    for (int glance = 0; glance < 4 && !compared; ++glance) {
        member.call("sync_event", {{"kind", "focus"}});
        compared = until(25s, [&] { return asker.call("sync_lobby_join_status", {{"name", "Laptop"}})["state"] == "compare"; });
    }
    ASSERT_TRUE(compared);
    member.call("sync_event", {{"kind", "away"}});

    // Only the timeouts' turns are left to find the reveal: within one 15-second wait and a
    // round, allowing for a slow machine, and long before the focused minute would.
    const auto asked = Clock::now();
    Json asks;
    ASSERT_TRUE(until(45s, [&] {
        asks = member.call("sync_lobby_requests");
        return asks.size() == 1;
    })) << asks.dump();
    EXPECT_EQ(asks[0]["name"], "Laptop");
    std::cerr << "the ask reached the member's list after "
              << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - asked).count() << " s\n";
}

TEST_F(LobbyJoinE2e, SignedOutTheLobbyAsksForTheAccountAndNoJoinWaits) {
    Device d = start(laptop);
    d.call("vault_init", {{"accountPath", laptop.account("x1")}, {"keychainAccount", "dek-x1"}, {"username", "ann"},
                          {"password", kPassword}, {"remember", false}});
    d.call("claim_data_root", {{"root", laptop.from()}, {"accountId", "x1"}});
    d.call("db_init", {{"dbPath", laptop.from() + "/ovik.db"}, {"legacyPath", nullptr}});
    const std::string sign_in = "Sign in to your Qel Vevu account first: your devices find each other through it.";
    const std::string ended = "That request has ended. Turn on sync again to ask once more.";
    const std::vector<std::pair<std::string, Json>> calls = {
        {"sync_lobby_look", {{"name", "Laptop"}}},
        {"sync_lobby_ask", {{"group", "g"}, {"name", "Laptop"}}},
        {"sync_lobby_join_status", {{"name", "Laptop"}}},
        {"sync_lobby_answer", {{"rid", "r"}, {"ok", true}}},
    };
    for (const auto& [cmd, args] : calls) EXPECT_EQ(d.page->invoke(cmd, args, 60s).error, sign_in) << cmd;
    const std::vector<std::pair<std::string, Json>> joins = {
        {"sync_join_prepare", Json::object()},
        {"sync_merge_export", {{"settings", Json::object()}, {"extraImages", Json::object()}}},
        {"sync_join_finish", {{"name", ""}, {"asideId", nullptr}, {"asideName", nullptr}}},
    };
    for (const auto& [cmd, args] : joins) EXPECT_EQ(d.page->invoke(cmd, args, 60s).error, ended) << cmd;
    d.call("vault_lock", {{"accountPath", laptop.account("x1")}, {"keychainAccount", "dek-x1"}, {"forget", false}});
    EXPECT_EQ(d.page->invoke("sync_join_key", Json::object(), 60s).error, ended);
    // Dropping what is not there, or a copy already gone, is done.
    put(laptop.app() / "sync-merge.zcbak", "a whole library, unencrypted");
    d.call("sync_join_drop");
    EXPECT_FALSE(fs::exists(laptop.app() / "sync-merge.zcbak"));
    d.call("sync_merge_done");
}

}  // namespace
