// The relay's fixed tables: the gate, writing commands and the lease key.
#include <gtest/gtest.h>

#include "ipc/command_spec.hpp"
#include "remote/relay/remote_acl.hpp"

namespace ovik::test {
namespace {

using nlohmann::json;
using remote::Gate;

TEST(RemoteAcl, TheGateDecidesSettingsByKeyAndCommandsByTable) {
    struct Case {
        std::string cmd;
        json args;
        Gate want;
    };
    // Keys match whole, not by prefix: "card_history" is refused while "card_history_" passes. A
    // key that is a number or missing is refused as a setting, not let through. Command names are
    // case-sensitive, so "Card_list" is not card_list.
    const Case cases[] = {
        {"settings_get", {{"key", "ui_theme"}}, Gate::Allowed},
        {"settings_set", {{"key", "card_history_"}}, Gate::Allowed},
        {"settings_get", {{"key", "card_history"}}, Gate::SettingRefused},
        {"settings_get", {{"key", "providers"}}, Gate::SettingRefused},
        {"settings_get", {{"key", 4}}, Gate::SettingRefused},
        {"settings_get", nullptr, Gate::SettingRefused},
        {"settings_get_many", nullptr, Gate::Allowed},
        {"card_list", nullptr, Gate::Allowed},
        {"__web_search_turn", nullptr, Gate::Allowed},
        {"__tts_synth", nullptr, Gate::CommandRefused},
        {"vault_lock", nullptr, Gate::CommandRefused},
        {"Card_list", nullptr, Gate::CommandRefused},
    };
    for (const auto& c : cases) EXPECT_EQ(remote::rpc_gate(c.cmd, c.args), c.want) << c.cmd << " " << c.args.dump();
    EXPECT_FALSE(remote::remote_cmd_writes("card_list"));
    EXPECT_TRUE(remote::remote_cmd_writes("card_save"));
    // A name the table does not know counts as writing, so a forgotten entry errs towards the
    // stricter answer.
    EXPECT_TRUE(remote::remote_cmd_writes("no_such_command"));
}

// The local API hands its callers' requests to the page and answers with what the page says: a
// phone reaching those commands would answer a tool on this computer, or read its token.
TEST(RemoteAcl, NoCommandOfTheLocalApiPassesTheGate) {
    // Counts the commands the prefix matched. Without it the test would pass with nothing checked
    // if the prefix were ever renamed.
    int seen = 0;
    for (const auto& spec : ipc::command_specs()) {
        if (!spec.name.starts_with("local_api_")) continue;
        ++seen;
        EXPECT_EQ(remote::rpc_gate(spec.name, json::object()), Gate::CommandRefused) << spec.name;
    }
    EXPECT_GT(seen, 0);
}

TEST(RemoteAcl, LeaseKeys) {
    struct Case {
        std::string cmd;
        json args;
        std::string want;
    };
    // Balanced and valid JSON, but 200 arrays deep: the row using it expects "shared" although
    // "v1" stands at the top level, so nesting this deep costs the text its own key.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // The id comes from inside the JSON text for the whole saves and from a plain argument for the
    // others. It counts only as a non-empty string at the top level: 7, "" and the nested "inner"
    // all end in "shared", as does text after the closing brace. snapshot_push and
    // card_merge_import name their card in cardId and targetId, so the "nope" in id must be
    // ignored. folder_create stays "shared" even with an id.
    const Case cases[] = {
        {"vode_save", {{"vodeJson", R"({"id":"v1","messages":[]})"}}, "vode:v1"},
        {"vode_save", {{"vodeJson", "{not json"}}, "shared"},
        {"vode_save", {{"vodeJson", R"({"id":"v1"} x)"}}, "shared"},
        {"vode_save", {{"vodeJson", R"({"id":""})"}}, "shared"},
        {"vode_save", {{"vodeJson", R"({"a":{"id":"inner"}})"}}, "shared"},
        {"vode_save", {{"vodeJson", R"({"id":"v1","x":)" + deep + "}"}}, "shared"},
        {"card_save", {{"cardJson", R"({"id":"c1"})"}}, "card:c1"},
        {"worldbook_save", {{"worldbookJson", R"({"id":"b1"})"}}, "book:b1"},
        {"vode_save_delta", {{"id", "v2"}}, "vode:v2"},
        {"card_set_favorite", {{"id", "c2"}}, "card:c2"},
        {"card_delete", {{"id", 7}}, "shared"},
        {"worldbook_delete", {{"id", "b2"}}, "book:b2"},
        {"snapshot_push", {{"cardId", "c3"}, {"id", "nope"}}, "card:c3"},
        {"card_merge_import", {{"targetId", "c4"}, {"id", "nope"}}, "card:c4"},
        {"folder_create", {{"id", "f"}}, "shared"},
        {"settings_set", {{"key", "ui_theme"}}, "shared"},
        {"tags_merge", nullptr, "shared"},
    };
    for (const auto& c : cases) EXPECT_EQ(remote::lease_key(c.cmd, c.args), c.want) << c.cmd << " " << c.args.dump();
}

}  // namespace
}  // namespace ovik::test
