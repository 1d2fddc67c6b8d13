// The vault-key copy on the account: made through the proxy, restored on a new device through
// the browser hand-off, and used to join sync with the passphrase; and the browser sign-in.
#include <gtest/gtest.h>

#include <future>

#include "account/account_bench.hpp"
#include "account/qel_api.hpp"
#include "account/qel_restore.hpp"
#include "account/qel_sign_in.hpp"
#include "core/percent_encode.hpp"
#include "db/open.hpp"
#include "vault/recovery_wrap.hpp"

using namespace ovik;
using namespace ovik::account;
using test::failure;
using test::FlowBench;

namespace {

const std::string kPass = "correct horse battery";
constexpr const char* kEmail = "ada@example.org";

// A second device of the same account: nothing unlocked, no database open.
struct NewDevice : FlowBench {
    explicit NewDevice(FlowBench& owner) {
        service = owner.svc.endpoints();
        lib.db.swap(nullptr);
        lib.v.vault.take_and_wipe();
        browser.set_visit({.token = owner.svc.issue_access(kEmail, 4'000'000'000), .refresh = owner.svc.issue_refresh(kEmail)});
    }
};

std::string proxy(FlowBench& b, const std::string& method, const std::string& path, std::optional<std::string> body = {}) {
    return b.call(qel_api, method, path, std::move(body), true, std::optional<std::string>());
}

struct OtherVault : vault::Vault {
    OtherVault() { install(test::random_key()); }
};

core::Task<void> join(FlowBench& b, LobbyJoinState& lobby) {
    AccountCtx ctx = b.ctx();
    auto t = sync_join_passphrase(ctx, lobby, kPass);
    co_await std::move(t);
}

}  // namespace

TEST(Restore, CopyMadeThroughTheProxyRestoresANewDevice) {
    FlowBench owner;
    owner.call(qel_sign_in_password, std::string(kEmail), std::string("correct horse"));
    EXPECT_EQ(failure([&] { vault::qel_restore_wrap(owner.lib.v.vault, "eleven char"); }),
              "A restore passphrase needs at least 12 characters.");
    const std::string id = vault::qel_vault_id(owner.lib.v.vault);
    ASSERT_EQ(id.size(), 64u);
    const std::string blob = vault::qel_restore_wrap(owner.lib.v.vault, kPass);
    const std::string path = "/api/recovery/vaults/" + core::url_percent_encode(id);
    EXPECT_EQ(nlohmann::json::parse(proxy(owner, "PUT", path, nlohmann::json{{"blob", blob}, {"label", "Home"}}.dump()))["status"], 200);
    auto got = nlohmann::json::parse(nlohmann::json::parse(proxy(owner, "GET", path))["body"].get<std::string>());
    EXPECT_TRUE(vault::qel_restore_test(owner.lib.v.vault, got["blob"], kPass));

    NewDevice fresh(owner);
    EXPECT_EQ(failure([&] { fresh.call(qel_restore_unlock, kPass); }), "no_restore");
    auto found = fresh.call_flow(qel_restore_begin);
    EXPECT_EQ(found, (nlohmann::ordered_json{{"vault_id", id}, {"label", "Home"}, {"updated_at", "2026-01-01T00:00:00Z"}}));
    // Pending: asked again, the same answer without signing in again.
    EXPECT_EQ(fresh.call_flow(qel_restore_begin), found);
    EXPECT_EQ(fresh.browser.opened().size(), 1u);
    EXPECT_EQ(failure([&] { fresh.call(qel_restore_unlock, std::string("not the passphrase")); }), "wrong_passphrase");
    EXPECT_FALSE(fresh.lib.v.vault.holds_key());
    fresh.call(qel_restore_unlock, kPass);
    EXPECT_EQ(fresh.lib.v.vault.key(), owner.lib.v.vault.key());
    // Before the database is open the finish fails and the restore stays pending.
    EXPECT_EQ(failure([&] { fresh.call(qel_restore_finish); }), "db not initialized");
    fresh.lib.db.swap(db::open_database(fresh.lib.v.dir / "restored.db", fresh.lib.v.vault, [] {}));
    auto info = fresh.call(qel_restore_finish);
    EXPECT_EQ(info["via"], "browser");
    EXPECT_EQ(info["account"]["email"], kEmail);
    EXPECT_EQ(session_load(fresh.lib.v.vault, fresh.lib.db)->via, "browser");
    EXPECT_EQ(failure([&] { fresh.call(qel_restore_finish); }), "no_restore");
    qel_restore_cancel(fresh.session);  // nothing pending: still fine
}

TEST(Restore, CopyListRules) {
    auto entries = [](int n, bool with_ids) {
        nlohmann::json list = nlohmann::json::array();
        for (int i = 0; i < n; ++i) list.push_back(with_ids ? nlohmann::json{{"vaultId", "v" + std::to_string(i)}, {"label", 5}} : nlohmann::json{{"label", "x"}});
        return list;
    };
    struct Case {
        std::string name;
        std::function<void(fakes::FakeAccountService&)> setup;
        std::string result;  // a word, or the vault id found
        std::size_t logouts;
    } cases[] = {
        {"ten entries: the first eight are asked", [&](auto& s) {
             s.script("GET", "/api/recovery/vaults", 200, nlohmann::json{{"vaults", entries(10, true)}}.dump());
             s.script("GET", "/api/recovery/vaults/*", 404, "{}");
             s.script("GET", "/api/recovery/vaults/v9", 200, R"({"blob":"b"})");
         }, "no_backup", 1},
        {"eight without ids, then a good one", [&](auto& s) {
             auto list = entries(8, false);
             list.push_back({{"vaultId", "v8"}});
             s.script("GET", "/api/recovery/vaults", 200, nlohmann::json{{"vaults", list}}.dump());
             s.script("GET", "/api/recovery/vaults/v8", 200, R"({"blob":"b"})");
         }, "no_backup", 1},
        {"an empty blob is skipped", [&](auto& s) {
             s.script("GET", "/api/recovery/vaults", 200, nlohmann::json{{"vaults", entries(2, true)}}.dump());
             s.script("GET", "/api/recovery/vaults/v0", 200, R"({"blob":""})");
             s.script("GET", "/api/recovery/vaults/v1", 200, R"({"blob":"b1"})");
         }, "v1", 0},
        {"a 500 for one copy", [&](auto& s) {
             s.script("GET", "/api/recovery/vaults", 200, nlohmann::json{{"vaults", entries(2, true)}}.dump());
             s.script("GET", "/api/recovery/vaults/v0", 200, R"({"blob":"b0"})");
             s.script("GET", "/api/recovery/vaults/v1", 500, "oops");
         }, "unreachable", 1},
        {"the list refused", [&](auto& s) { s.script("GET", "/api/recovery/vaults", 401, "{}"); }, "unreachable", 1},
        {"the profile fails", [&](auto& s) { s.script("GET", "/api/auth/me", 500, "{}"); }, "unreachable", 0},
    };
    for (const auto& c : cases) {
        FlowBench owner;
        c.setup(owner.svc);
        NewDevice fresh(owner);
        std::string result;
        try {
            result = fresh.call_flow(qel_restore_begin)["vault_id"];
            EXPECT_TRUE(fresh.call_flow(qel_restore_begin)["label"].is_null()) << c.name;  // a number is no label
        } catch (const std::exception& e) {
            result = e.what();
        }
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(owner.svc.count("/api/auth/logout"), c.logouts) << c.name;
    }
}

TEST(Restore, UnlockTriesTheCopiesInOrder) {
    FlowBench owner;
    OtherVault other;
    owner.svc.put_copy(kEmail, "a-damaged", "{not a blob");
    owner.svc.put_copy(kEmail, "b-good", vault::qel_restore_wrap(owner.lib.v.vault, kPass));
    NewDevice fresh(owner);
    EXPECT_EQ(fresh.call_flow(qel_restore_begin)["vault_id"], "a-damaged");
    fresh.call(qel_restore_unlock, kPass);
    EXPECT_EQ(fresh.call_flow(qel_restore_begin)["vault_id"], "b-good");

    FlowBench only_damaged;
    only_damaged.svc.put_copy(kEmail, "a", "{}");
    NewDevice second(only_damaged);
    second.call_flow(qel_restore_begin);
    EXPECT_EQ(failure([&] { second.call(qel_restore_unlock, kPass); }), "bad_backup");
    qel_restore_cancel(second.session);
    EXPECT_EQ(failure([&] { second.call(qel_restore_unlock, kPass); }), "no_restore");
}

TEST(Restore, JoiningSyncWithThePassphrase) {
    struct Case {
        std::string name;
        bool own_copy, other_copy, other_same_pass;
        std::string result;  // "" when the other vault's key is handed to the lobby
    } cases[] = {
        {"own then other", true, true, true, ""},
        {"only own", true, false, true, "same_vault"},
        {"own, and other under another passphrase", true, true, false, "same_vault"},
        {"only other under another passphrase", false, true, false, "wrong_passphrase"},
    };
    for (const auto& c : cases) {
        FlowBench b;
        b.call(qel_sign_in_password, std::string(kEmail), std::string("correct horse"));
        OtherVault other;
        if (c.own_copy) b.svc.put_copy(kEmail, "a-own", vault::qel_restore_wrap(b.lib.v.vault, kPass));
        if (c.other_copy) b.svc.put_copy(kEmail, "b-other", vault::qel_restore_wrap(other, c.other_same_pass ? kPass : kPass + "!"));
        LobbyJoinState lobby;
        const auto before = b.lib.v.vault.key();
        const std::string got = failure([&] { b.wait(join(b, lobby)); });
        EXPECT_EQ(got, c.result.empty() ? "<no error>" : c.result) << c.name;
        EXPECT_EQ(lobby.join.has_value(), c.result.empty()) << c.name;
        if (lobby.join) {
            EXPECT_EQ(lobby.join->key, other.key());
            EXPECT_EQ(lobby.join->approver, "");
        }
        EXPECT_EQ(b.lib.v.vault.key(), before) << c.name;
    }
    FlowBench locked;
    locked.lib.v.vault.take_and_wipe();
    LobbyJoinState lobby;
    EXPECT_EQ(failure([&] { locked.wait(join(locked, lobby)); }), "vault is locked");
    EXPECT_TRUE(locked.svc.requests().empty());
}

TEST(BrowserSignIn, AccountTokenOrCompanionToken) {
    FlowBench b;
    b.call(qel_sign_in_password, std::string(kEmail), std::string("correct horse"));
    const Stored previous = *session_load(b.lib.v.vault, b.lib.db);
    b.browser.set_visit({.token = b.svc.issue_access(kEmail, 4'000'000'000), .refresh = ""});
    auto info = b.call_flow(qel_sign_in_browser);
    EXPECT_EQ(info["via"], "browser");
    EXPECT_EQ(b.svc.count("/api/auth/ovik"), 0u);
    EXPECT_EQ(session_load(b.lib.v.vault, b.lib.db)->refresh, "");
    // The replaced live session was signed out after the save.
    ASSERT_EQ(b.svc.count("/api/auth/logout"), 1u);
    EXPECT_EQ(nlohmann::json::parse(b.svc.requests().back().body)["refreshToken"], previous.refresh);

    b.svc.add_ovik_token("site-token", "zoe@example.org", true);
    b.browser.set_visit({.token = "site-token", .refresh = "dropped"});
    info = b.call_flow(qel_sign_in_browser);
    EXPECT_EQ(info["via"], "ovik");
    EXPECT_EQ(b.svc.count("/api/auth/ovik"), 1u);
    // The previous session's refresh token was empty: no logout for it.
    EXPECT_EQ(b.svc.count("/api/auth/logout"), 1u);

    struct Case {
        fakes::BrowserVisit visit;
        std::function<void(fakes::FakeAccountService&)> setup;
        std::string word;
    } cases[] = {
        {{.token = "unknown-site-token"}, {}, "ovik_expired"},
        {{.token = "site-token"}, [](auto& s) { s.script("POST", "/api/auth/ovik", 404, "{}"); }, "exchange_failed"},
        {{.token = "site-token"}, [](auto& s) { s.script("GET", "/api/auth/me", 500, "{}"); }, "me_failed"},
        {{.error = "nope"}, {}, "not_from_app"},
        {{.wrong_state = true}, {}, "not_from_app"},
        {{.error = "cancelled"}, {}, "cancelled"},
    };
    for (const auto& c : cases) {
        FlowBench f;
        f.svc.add_ovik_token("site-token", "zoe@example.org", true);
        if (c.setup) c.setup(f.svc);
        f.browser.set_visit(c.visit);
        EXPECT_EQ(failure([&] { f.call_flow(qel_sign_in_browser); }), c.word) << c.visit.token << c.visit.error;
        EXPECT_FALSE(session_load(f.lib.v.vault, f.lib.db)) << c.word;
    }
}
