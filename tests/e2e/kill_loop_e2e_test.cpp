// The program killed with SIGKILL at random points while it saves cards and chats: on every
// restart each save it had answered reads back as answered, and no temporary file of an
// atomic write is left in the library.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_client.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::kPassword;
using ovik::test::ok;
namespace fs = std::filesystem;

namespace {

constexpr int kCycles = 10;
constexpr int kSavesPerCycle = 12;

}  // namespace

TEST(KillLoopE2e, AnsweredSavesSurviveSigkillAndNoTemporaryRemains) {
    const fs::path home = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{home};
    const std::string account = (home / "data" / "ovik-account.json").string();
    const std::string keychain = "e2e-kill-" + std::to_string(::getpid());
    const std::string root = (home / "Documents" / "qel-vode" / "library").string();
    const std::string data_dir = (home / "data" / "vode.qel.desktop").string();
    std::mt19937 random(20261219);

    std::map<std::string, std::string> cards;  // id -> name, as answered
    std::map<std::string, std::string> chats;  // id -> stored text, as answered
    // One start more than there are kills: the last one only checks.
    for (int cycle = 0; cycle <= kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        if (cycle > 0) {
            // Whatever the kill left, and one temporary of a writer that surely ended (its id
            // is above the kernel's largest).
            std::ofstream(root + "/blobs/anchor.blob.4194305.0.tmp") << "part";
            std::ofstream(data_dir + "/sync-device.json.4194305.0.tmp") << "part";
        }
        auto app = std::make_unique<ovik::test::Running>(home);
        EXPECT_FALSE(fs::exists(data_dir + "/sync-device.json.4194305.0.tmp"));
        auto page = BridgeClient::ipc(app->port, app->token, "main");
        if (cycle == 0) {
            ok(page->invoke("vault_init", {{"accountPath", account}, {"keychainAccount", keychain}, {"username", "k"},
                                           {"password", kPassword}, {"remember", false}}, 60s));
            ok(page->invoke("claim_data_root", {{"root", root}, {"accountId", "default"}}));
        } else {
            ok(page->invoke("vault_unlock_password", {{"accountPath", account}, {"keychainAccount", keychain},
                                                      {"password", kPassword}, {"remember", false}}, 60s));
        }
        ok(page->invoke("db_init", {{"dbPath", root + "/ovik.db"}, {"legacyPath", nullptr}}, 60s));

        EXPECT_EQ(ovik::test::temporaries(root), std::vector<std::string>{});
        for (const auto& [id, name] : cards) {
            const Json doc = ok(page->invoke("card_load", {{"id", id}}, 30s));
            const Json parsed = doc.is_string() ? Json::parse(doc.get<std::string>()) : doc;
            EXPECT_EQ(parsed["data"]["name"], name) << id;
        }
        for (const auto& [id, text] : chats) {
            const auto r = page->invoke("vode_load", {{"id", id}}, 30s);
            ASSERT_TRUE(r.ok && r.bytes) << id << ": " << r.error;
            EXPECT_EQ(std::string(r.bytes->begin(), r.bytes->end()), text) << id;
        }
        if (cycle == kCycles) break;
        if (cycle == 0) {
            const Json anchor = {{"spec", "ovik_card"}, {"spec_version", "1.0"}, {"id", "anchor"}, {"data", {{"name", "Anchor"}}}};
            ok(page->invoke("card_save", {{"cardJson", anchor.dump()}, {"encryptImages", false}}, 30s));
            cards["anchor"] = "Anchor";
        }

        // A burst of saves, each of a new id, then SIGKILL after a random pause.
        std::vector<std::pair<std::int64_t, std::pair<std::string, std::string>>> sent;  // call -> (kind+id, content)
        for (int i = 0; i < kSavesPerCycle; ++i) {
            const std::string n = std::to_string(cycle) + "-" + std::to_string(i);
            if (i % 2 == 0) {
                const std::string name = "Card " + n;
                const Json doc = {{"spec", "ovik_card"}, {"spec_version", "1.0"}, {"id", "card-" + n}, {"data", {{"name", name}}}};
                sent.push_back({page->send_invoke("card_save", {{"cardJson", doc.dump()}, {"encryptImages", false}}),
                                {"card:card-" + n, name}});
            } else {
                const std::string text = Json{{"id", "chat-" + n}, {"card_id", "anchor"}, {"title", n}}.dump();
                sent.push_back({page->send_invoke("vode_save", {{"vodeJson", text}}), {"chat:chat-" + n, text}});
            }
        }
        // The kill comes a random pause after the first answer, not after the burst was sent:
        // on a loaded machine a pause from the sending alone could kill every cycle before any
        // save was answered.
        const ovik::test::Reply first = page->wait_reply(sent.front().first, 60s);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 60)(random)));
        app.reset();  // SIGKILL to the program's process group, then reaped

        // What the page had been answered before the kill.
        for (const auto& [call, item] : sent) {
            ovik::test::Reply r;
            try {
                r = call == sent.front().first ? first : page->wait_reply(call, 1ms);
            } catch (const std::exception&) {
                continue;  // unanswered: either outcome is allowed
            }
            if (!r.ok) continue;
            const auto& [key, content] = item;
            if (key.starts_with("card:")) cards[key.substr(5)] = content;
            else chats[key.substr(5)] = content;
        }
    }
    EXPECT_GT(cards.size() + chats.size(), 1u);  // the loop did save, not only kill
}
