// The companion site's commands against the loopback site: the base check and session, the
// recovery copy with its guard, the copy's removal with its owner check and marker, and the
// card routes with uploads.
#include <gtest/gtest.h>

#include <fstream>

#include "account/account_bench.hpp"
#include "account/ovik_delete.hpp"
#include "account/ovik_site.hpp"
#include "core/base64.hpp"
#include "storage/settings_store.hpp"
#include "vault/account_file.hpp"
#include "vault/recovery_wrap.hpp"

using namespace ovik;
using namespace ovik::account;
using test::failure;

namespace {

// Seeding the fake site, the calls and the marker checks must all name the same id, so most cases
// use this one and del() takes it by default.
const std::string kVault = "vault-1";

// One complete set of parts: a fake site with a single user, a temp folder that receives the
// marker file, and the runtime, client, vault and database of AccountBench. Marker and settings
// live as long as the bench, so a case that needs a clean start builds a new one.
struct SiteBench : test::AccountBench {
    fakes::FakeCompanionSite site;
    test::TempFolder data;
    SiteBench() { site.add_user("zoe@site", "zoe", "pw"); }
    SiteCtx sc() { return SiteCtx{rt, http, site.endpoints()}; }
    // The recovery calls need more than the site: the guard and the delete look at the marker in
    // the data folder and at the settled case, which is read from the database through the vault.
    RecoveryCtx rc() { return RecoveryCtx{sc(), lib.v.vault, lib.db, data.path()}; }
    std::string base() const { return site.api_base(); }
    template <class T>
    std::string fails(core::Task<T> t) {
        // The wait happens inside the lambda, so an error thrown by the task reaches failure() and
        // comes back as its text. A task that throws nothing gives "<no error>".
        return failure([&] { wait(std::move(t)); });
    }
    // The defaults stand for a plain delete: no account file, no keepCopy, no checkOnly, id
    // kVault. Dumping the result and parsing it again gives a plain nlohmann::json, so comparisons
    // don't depend on the order of the keys.
    nlohmann::json del(std::optional<std::string> account = {}, std::optional<bool> keep = {}, std::optional<bool> check = {},
                       std::string id = kVault) {
        return nlohmann::json::parse(wait(ovik_delete_recovery_blob(rc(), base(), "tok", id, account, keep, check)).dump());
    }
    // An empty string means that no case has been settled for this copy; otherwise the value is
    // JSON text with a "case" field.
    std::string cleared() { return storage::settings_read(lib.db, lib.v.vault, "sync_ovik_cleared").value_or(""); }
};

}  // namespace

TEST(CompanionSite, BaseCheckAndSessionTexts) {
    SiteBench b;
    const auto site = b.site.endpoints();
    // Trailing slashes of the base are dropped before the path is added, so three extra slashes
    // still give one clean "/auth/me" address.
    EXPECT_EQ(ovik_api_base_check(site, b.base() + "///", "/auth/me"), b.base() + "/auth/me");
    // Apart from trailing slashes the base has to match exactly. An empty base, a query, a
    // trailing blank, a further path segment and a scheme in capitals are each refused with the
    // same text.
    for (const std::string& bad : {std::string(""), b.base() + "?x=1", b.base() + " ", b.base() + "/v2", "HTTP" + b.base().substr(4)})
        EXPECT_EQ(failure([&] { ovik_api_base_check(site, bad, "/x"); }), "Not the OVIK site.") << bad;

    const std::string ok = b.wait(ovik_login(b.sc(), b.base(), "zoe", "pw"));
    EXPECT_EQ(nlohmann::json::parse(ok)["user"]["username"], "zoe");
    // Both sides are parsed JSON, so this pins the fields and values of the sign-in body but not
    // their order.
    EXPECT_EQ(nlohmann::json::parse(b.site.requests().back().body), (nlohmann::json{{"client", "desktop"}, {"emailOrUsername", "zoe"}, {"password", "pw"}}));
    EXPECT_EQ(b.fails(ovik_login(b.sc(), b.base(), "zoe", "no")), "Wrong email or password.");
    // One scripted answer and the two texts it must lead to. Sign-in shows the site's message
    // whenever it is a string, even an empty one (first row), and otherwise falls back to the
    // status. Refresh says "expired" for a 401 with a JSON object; the 401 with HTML counts as a
    // site that didn't answer, as do the 403 and the 500.
    struct Refusal {
        unsigned status;
        std::string body, login, refresh;
    } refusals[] = {
        {401, R"({"message":""})", "", "session expired (HTTP 401)"},
        {401, R"({"message":5})", "sign-in failed (HTTP 401)", "session expired (HTTP 401)"},
        {403, "[]", "sign-in failed (HTTP 403)", "ovikhub.test didn't answer (status 403)"},
        {401, "<html>", "sign-in failed (HTTP 401)", "ovikhub.test didn't answer (status 401)"},
        {500, "{}", "sign-in failed (HTTP 500)", "ovikhub.test didn't answer (status 500)"},
    };
    // Both routes get the same answer in each round, so a difference between the two texts comes
    // from the commands and not from the site.
    for (const auto& r : refusals) {
        b.site.script("POST", "/auth/login", r.status, r.body);
        b.site.script("POST", "/auth/refresh", r.status, r.body);
        EXPECT_EQ(b.fails(ovik_login(b.sc(), b.base(), "zoe", "pw")), r.login) << r.body;
        EXPECT_EQ(b.fails(ovik_refresh(b.sc(), b.base(), "rt")), r.refresh) << r.body;
    }
    // Sign-out never fails, and sends nothing without a token or with another base.
    const auto sent = b.site.requests().size();
    b.wait(ovik_logout(b.sc(), b.base(), ""));
    b.wait(ovik_logout(b.sc(), "https://elsewhere.test/api", "rt"));
    EXPECT_EQ(b.site.requests().size(), sent);
    // Even a 401 from the site must not surface: an error thrown by the wait would fail the test.
    // The count of 1 also covers the two calls above, which sent nothing. Scripts name routes
    // without the "/api" prefix, while count() takes the full path.
    b.site.script("POST", "/auth/logout", 401, "{}");
    b.wait(ovik_logout(b.sc(), b.base(), "rt"));
    EXPECT_EQ(b.site.count("/api/auth/logout"), 1u);

    // The body is handed on as text without being parsed. The byte FF can't occur in UTF-8, so it
    // comes back as the replacement character U+FFFD, which is EF BF BD in UTF-8.
    b.site.script("GET", "/auth/me", 200, "not json \xFF");
    EXPECT_EQ(b.wait(ovik_fetch_me(b.sc(), b.base(), "")), "not json \xEF\xBF\xBD");
    // (the fake's reader drops the trailing blank of "Bearer ")
    EXPECT_EQ(b.site.requests().back().header("authorization"), "Bearer");
    b.site.script("GET", "/auth/me", 404, "{}");
    EXPECT_EQ(b.fails(ovik_fetch_me(b.sc(), b.base(), "t")), "session invalid (HTTP 404)");
}

TEST(CompanionSite, TransportFailureTexts) {
    SiteBench b;
    // The endpoints are taken while the server still runs; after the stop, the base names a port
    // where nothing listens, so each call fails in transport and not with a status.
    auto dead = b.site.endpoints();
    const std::string base = dead.api_base;
    b.site.server().stop();
    const std::string own = "error sending request for url (" + base + "/auth/recovery-blob)";
    EXPECT_EQ(b.fails(ovik_put_recovery_blob(b.rc(), base, "t", "{}", kVault)), own);
    // This text goes on after the URL with a colon and a further part, so only the beginning is
    // pinned. The upload above and the sign-in below must end right after the URL.
    const std::string listed = b.fails(ovik_list_recovery_vaults(b.sc(), base, "t"));
    EXPECT_TRUE(listed.starts_with("error sending request for url (" + base + "/auth/recovery-vaults): ")) << listed;
    EXPECT_EQ(b.fails(ovik_login(b.sc(), base, "a", "b")), "error sending request for url (" + base + "/auth/login)");
}

// Covers reading the secret, reading the blob and uploading it, first against the fake's own
// answers, then against scripted odd ones, and last against a copy that is gone.
TEST(CompanionRecovery, SecretBlobAndUpload) {
    SiteBench b;
    b.site.set_secret(kVault, "s3cret");
    EXPECT_EQ(b.wait(ovik_get_recovery_secret(b.rc(), b.base(), "t", kVault)), "s3cret");
    EXPECT_EQ(b.site.requests().back().query, "vaultId=" + kVault);
    // A 404 is an error for the secret but not for the blob: a missing blob is a normal state and
    // reads as an empty string on the next line.
    EXPECT_EQ(b.fails(ovik_get_recovery_secret(b.rc(), b.base(), "t", "none")), "recovery secret failed (HTTP 404)");
    EXPECT_EQ(b.wait(ovik_get_recovery_blob(b.rc(), b.base(), "t", kVault)), "");  // 404: none
    EXPECT_EQ(b.wait(ovik_put_recovery_blob(b.rc(), b.base(), "t", "{\"v\":1}", kVault)), R"({"ok":true})");
    // The raw bytes are compared here. The blob travels as a JSON string with its quotes escaped,
    // not as a nested object, so the site can return exactly the text it was given.
    EXPECT_EQ(b.site.requests().back().body, R"({"blob":"{\"v\":1}","vaultId":"vault-1"})");
    EXPECT_EQ(b.wait(ovik_get_recovery_blob(b.rc(), b.base(), "t", kVault)), "{\"v\":1}");

    // Only the column that belongs to the row's route is looked at; the other one stays empty. An
    // empty or missing secret is an error in spite of status 200, while a null or missing blob
    // counts as no copy.
    struct Case {
        std::string route, answer;
        unsigned status;
        std::string secret, blob;
    } cases[] = {
        {"/auth/recovery-secret", R"({"secret":""})", 200, "server returned no recovery secret", ""},
        {"/auth/recovery-secret", R"({})", 200, "server returned no recovery secret", ""},
        {"/auth/recovery-blob", R"({"blob":null})", 200, "", ""},
        {"/auth/recovery-blob", R"({})", 200, "", ""},
    };
    for (const auto& c : cases) {
        b.site.script("GET", c.route, c.status, c.answer);
        if (c.route == "/auth/recovery-secret")
            EXPECT_EQ(b.fails(ovik_get_recovery_secret(b.rc(), b.base(), "t", kVault)), c.secret);
        else
            EXPECT_EQ(b.wait(ovik_get_recovery_blob(b.rc(), b.base(), "t", kVault)), c.blob);
    }
    // The upload returns the site's body as it is, so a 204 without a body gives an empty string
    // and no error.
    b.site.script("PUT", "/auth/recovery-blob", 204, "");
    EXPECT_EQ(b.wait(ovik_put_recovery_blob(b.rc(), b.base(), "t", "{}", kVault)), "");
    // On the list route a 410 gets the ordinary text with its status, not the word used for a
    // single copy that is gone.
    b.site.script("GET", "/auth/recovery-vaults", 410, "{}");
    EXPECT_EQ(b.fails(ovik_list_recovery_vaults(b.sc(), b.base(), "t")), "list recovery vaults failed (HTTP 410)");

    // Gone on the site: exactly the word, for all three.
    SiteBench g;
    g.site.set_gone(kVault);
    EXPECT_EQ(g.fails(ovik_get_recovery_secret(g.rc(), g.base(), "t", kVault)), "ovik_copy_gone");
    EXPECT_EQ(g.fails(ovik_get_recovery_blob(g.rc(), g.base(), "t", kVault)), "ovik_copy_gone");
    EXPECT_EQ(g.fails(ovik_put_recovery_blob(g.rc(), g.base(), "t", "{}", kVault)), "ovik_copy_gone");
    // Listed in the marker: the word before anything is sent, locked vault or not.
    recovery_blob_migrating(g.data.path(), "listed");
    // Locking the vault shows that the marker alone decides: if the guard needed the key for a
    // listed id, the next call would give another error.
    g.lib.lock_vault();
    const auto sent = g.site.requests().size();
    EXPECT_EQ(g.fails(ovik_get_recovery_blob(g.rc(), g.base(), "t", "listed")), "ovik_copy_gone");
    EXPECT_EQ(g.site.requests().size(), sent);
    // The id "x" isn't listed and the vault is still locked, yet the answer is about the base: a
    // wrong base is refused before the vault's state matters.
    EXPECT_EQ(g.fails(ovik_get_recovery_blob(g.rc(), "https://other.test/api", "t", "x")), "Not the OVIK site.");
}

// Takes a key the whole way: wrapped into the account file, exported as a blob and imported into a
// vault without a key. The same blob then serves for the owner verdicts.
TEST(CompanionRecovery, ImportOpensTheBlobIntoTheVault) {
    SiteBench b;
    test::TempFolder home;
    const std::string account = home / "ovik-account.json";
    vault::AccountFile file;
    file.username = "zoe";
    file.salt_b64 = "c2FsdHNhbHRzYWx0c2FsdA==";
    // A bare "x" is enough for this field, because the companion wrap below is made from the key
    // of the open vault.
    file.wrapped_dek_b64 = "x";
    vault::account_file_write(account, file);
    vault::account_set_ovik_recovery(b.lib.v.vault, account, "site password");
    // The export needs neither vault nor password: it reads the wrap that the line above stored in
    // the account file.
    const std::string blob = vault::ovik_recovery_export(account);
    EXPECT_EQ(nlohmann::json::parse(blob)["m_cost"], 19456);
    vault::Vault fresh;
    // Two failures that must stay apart: a good blob with the wrong password, and text that is no
    // blob at all.
    EXPECT_EQ(b.fails(ovik_recovery_import(b.rt, fresh, blob, "wrong")), "incorrect OVIK password");
    EXPECT_EQ(b.fails(ovik_recovery_import(b.rt, fresh, "not json", "site password")), "invalid recovery blob");
    // Neither failed import may leave a key behind, or the vault would look open with a key that
    // nobody confirmed.
    EXPECT_FALSE(fresh.holds_key());
    b.wait(ovik_recovery_import(b.rt, fresh, blob, "site password"));
    EXPECT_EQ(fresh.key(), b.lib.v.vault.key());
    // The owner verdicts of the same blob.
    EXPECT_EQ(vault::recovery_blob_owner(b.lib.v.vault, blob, "site password"), 1);
    // Verdict 2 means the password didn't open the blob, so its owner is unknown. Verdict 0 below
    // is stronger: the blob opened and holds a key that isn't this vault's.
    EXPECT_EQ(vault::recovery_blob_owner(b.lib.v.vault, blob, "wrong"), 2);
    vault::Vault other;
    other.install(test::random_key());
    EXPECT_EQ(vault::recovery_blob_owner(other, blob, "site password"), 0);
    vault::account_clear_ovik_recovery(account);
    EXPECT_EQ(failure([&] { vault::ovik_recovery_export(account); }), "no OVIK recovery is set up on this device");
}

// Each row sets up the site, runs one delete and checks three results: the reply, the settled case
// in the settings and the marker in the data folder. In these rows "marked" is true exactly when a
// case was recorded. Listing is separate: "kept_by_user" is recorded but leaves the id unlisted.
TEST(CompanionDelete, OwnerCheckTable) {
    struct Case {
        std::string name;
        std::function<void(SiteBench&)> setup;
        // The keepCopy choice. It settles a copy whose owner can't be checked as "kept_by_user",
        // but for a copy that proves to be ours it only stops the delete and records nothing.
        std::optional<bool> keep;
        // The whole reply. "deleted" stays null unless a delete was sent and the site gave a
        // count. "status" can be 200 although the site answered 404, because a copy that doesn't
        // exist is a finished case.
        nlohmann::json reply;
        std::string cleared_case;  // "" when nothing is recorded
        bool listed;
    } cases[] = {
        {"empty blob", [](SiteBench& b) { b.site.script("GET", "/auth/recovery-blob", 200, R"({"blob":""})"); }, {},
         {{"status", 200}, {"deleted", nullptr}, {"marked", true}, {"owner", "none"}}, "none", true},
        {"404 without a copy", [](SiteBench&) {}, {},
         {{"status", 200}, {"deleted", nullptr}, {"marked", true}, {"owner", "none"}}, "none", true},
        {"404 with a copy", [](SiteBench& b) { b.site.script("GET", "/auth/recovery-blob", 404, R"({"exists":true})"); }, {},
         {{"status", 404}, {"deleted", nullptr}, {"marked", false}, {"owner", "unverifiable"}}, "", false},
        {"404 kept", [](SiteBench& b) { b.site.script("GET", "/auth/recovery-blob", 404, "<html>"); }, true,
         {{"status", 200}, {"deleted", nullptr}, {"marked", true}, {"owner", "kept_by_user"}}, "kept_by_user", false},
        {"gone", [](SiteBench& b) { b.site.set_gone(kVault); }, {},
         {{"status", 200}, {"deleted", nullptr}, {"marked", true}, {"owner", "gone"}}, "gone", true},
        {"blob without a string", [](SiteBench& b) { b.site.script("GET", "/auth/recovery-blob", 200, R"({"blob":1})"); }, {},
         {{"status", 200}, {"deleted", nullptr}, {"marked", false}, {"owner", "unknown"}}, "", false},
        {"other vault's key", [](SiteBench& b) {
             // The site's secret opens this blob, but the key inside is not the bench vault's. It
             // is therefore recorded as another vault's copy and no delete count appears in the
             // reply.
             vault::Vault other;
             other.install(test::random_key());
             b.site.set_blob(kVault, vault::qel_restore_wrap(other, "the site's secret"));
             b.site.set_secret(kVault, "the site's secret");
         }, {}, {{"status", 200}, {"deleted", nullptr}, {"marked", true}, {"owner", "other_vault"}}, "other_vault", true},
        {"ours: deleted", [](SiteBench& b) {
             b.site.set_blob(kVault, vault::qel_restore_wrap(b.lib.v.vault, "the site's secret"));
             // Without an account file, the owner check has to open the blob with the site's
             // secret, so the blob must be wrapped with the same text that is stored here.
             b.site.set_secret(kVault, "the site's secret");
         }, {}, {{"status", 200}, {"deleted", 1}, {"marked", true}, {"owner", "ours"}}, "deleted", true},
        {"ours, kept", [](SiteBench& b) {
             // The same site state as in the row before; only the keepCopy choice differs, so it
             // alone is the reason that nothing is deleted, recorded or listed.
             b.site.set_blob(kVault, vault::qel_restore_wrap(b.lib.v.vault, "the site's secret"));
             b.site.set_secret(kVault, "the site's secret");
         }, true, {{"status", 200}, {"deleted", nullptr}, {"marked", false}, {"owner", "ours"}}, "", false},
    };
    for (const auto& c : cases) {
        // A new bench for each row, since an id listed by one row would turn the next delete into
        // a repeat that answers "retry".
        SiteBench b;
        c.setup(b);
        EXPECT_EQ(b.del({}, c.keep), c.reply) << c.name;
        const std::string cleared = b.cleared();
        // Only the "case" field is compared. An empty setting must not reach the parser, which
        // would throw on it.
        EXPECT_EQ(cleared.empty() ? "" : nlohmann::json::parse(cleared)["case"].get<std::string>(), c.cleared_case) << c.name;
        EXPECT_EQ(recovery_blob_local_check(b.data.path(), kVault), c.listed) << c.name;
    }
}

// Follows one copy through a first delete that stays unconfirmed, the calls made while it is
// listed, and the repeat that settles it. Separate benches then cover odd counts, a refused delete
// and a damaged marker.
TEST(CompanionDelete, MarkerStatesAndRepeatedDelete) {
    SiteBench b;
    test::TempFolder home;
    // A blob equal to the account file's companion wrap is ours without asking for the secret.
    const std::string account = home / "ovik-account.json";
    vault::AccountFile file;
    file.username = "zoe";
    vault::account_file_write(account, file);
    vault::account_set_ovik_recovery(b.lib.v.vault, account, "pw");
    b.site.set_blob(kVault, vault::ovik_recovery_export(account));
    // The site accepts the delete but reports that it removed nothing. On a first delete this
    // isn't proof enough, so the reply has "marked" false although the status is 200.
    b.site.script("DELETE", "/auth/recovery-blob", 200, R"({"deleted":0})");
    EXPECT_EQ(b.del(account), (nlohmann::json{{"status", 200}, {"deleted", 0}, {"marked", false}, {"owner", "ours"}}));
    EXPECT_EQ(b.site.count("/api/auth/recovery-secret"), 0u);
    // Listed now: checkOnly answers retry and sends nothing; keepCopy refuses; a repeat confirms.
    const auto sent = b.site.requests().size();
    EXPECT_EQ(b.del({}, true, true), (nlohmann::json{{"status", 0}, {"deleted", nullptr}, {"marked", false}, {"owner", "retry"}}));
    EXPECT_EQ(b.site.requests().size(), sent);
    // Once a delete has gone out, a promise to keep the copy could be untrue, so the call fails
    // instead of answering.
    EXPECT_EQ(failure([&] { b.del({}, true); }), "A delete of this copy was already sent.");
    // The count is 0 again, but on a repeat that confirms the copy is no longer there: "marked"
    // turns true and the case becomes "deleted", while the owner still reads "retry".
    EXPECT_EQ(b.del(), (nlohmann::json{{"status", 200}, {"deleted", 0}, {"marked", true}, {"owner", "retry"}}));
    EXPECT_EQ(nlohmann::json::parse(b.cleared())["case"], "deleted");
    EXPECT_EQ(b.site.count("/api/auth/recovery-blob", "GET"), 1u);  // the repeat skipped the owner check

    // A first delete settles when the count is 1, as in the table above. Two copies removed, or no
    // count at all, leave the case open.
    for (const char* answer : {R"({"deleted":2})", "{}"}) {
        SiteBench d;
        d.site.set_blob(kVault, vault::qel_restore_wrap(d.lib.v.vault, "the site's secret"));
        d.site.set_secret(kVault, "the site's secret");
        d.site.script("DELETE", "/auth/recovery-blob", 200, answer);
        EXPECT_FALSE(d.del()["marked"].get<bool>()) << answer;
    }
    SiteBench refused;
    refused.site.set_blob(kVault, vault::qel_restore_wrap(refused.lib.v.vault, "the site's secret"));
    refused.site.set_secret(kVault, "the site's secret");
    // A refused delete is reported through the status and doesn't throw. The owner found before it
    // stays in the reply, and nothing is recorded as settled.
    refused.site.script("DELETE", "/auth/recovery-blob", 401, "{}");
    EXPECT_EQ(refused.del(), (nlohmann::json{{"status", 401}, {"deleted", nullptr}, {"marked", false}, {"owner", "ours"}}));

    // A damaged marker counts as listed everywhere and never as permission.
    SiteBench damaged;
    // Valid JSON of the wrong shape, an object where a list belongs. The stream is a temporary, so
    // the file is written and closed before the next line reads it.
    std::ofstream(std::string(damaged.data / "ovik-migrating.json")) << R"({"not":"a list"})";
    EXPECT_TRUE(recovery_blob_local_check(damaged.data.path(), kVault));
    EXPECT_EQ(damaged.del({}, {}, true)["owner"], "retry");
    // A check may answer from a damaged marker, but a real delete stops with an error.
    EXPECT_EQ(failure([&] { damaged.del(); }), "ovik-migrating.json is damaged");
    EXPECT_EQ(damaged.fails(ovik_get_recovery_blob(damaged.rc(), damaged.base(), "t", kVault)), "ovik_copy_gone");
    // An id of blanks counts as none. The marker is still damaged here, so this text also shows
    // that the id is checked first.
    EXPECT_EQ(failure([&] { damaged.del({}, {}, {}, "  "); }), "no vault id");
}

TEST(CompanionDelete, GuardReadsTheSettledCase) {
    // What the setting holds and whether the guard then blocks. "kept_by_user" lets the copy be
    // used again; a value that can't be parsed blocks, which is the careful choice; no value at
    // all doesn't block.
    struct Case {
        std::string value;
        bool gone;
    } cases[] = {{R"({"at":1,"case":"kept_by_user"})", false}, {R"({"at":1,"case":"none"})", true}, {"not json", true}, {"", false}};
    for (const auto& c : cases) {
        SiteBench b;
        // The empty value isn't written, so that row tests a missing setting and not one stored as
        // an empty string. The marker is absent in each new bench, so the setting alone decides.
        if (!c.value.empty()) storage::settings_write(b.lib.db, b.lib.v.vault, "sync_ovik_cleared", c.value);
        EXPECT_EQ(failure([&] { recovery_blob_case(b.data.path(), b.lib.v.vault, b.lib.db, kVault); }),
                  c.gone ? "ovik_copy_gone" : "<no error>") << c.value;
    }
    // Two ids added at once both end up listed.
    SiteBench b;
    std::vector<std::thread> adders;
    // The threads share one marker file, so an update that overwrote another would lose an id. The
    // index is captured by value because the loop changes it while the threads run.
    for (int i = 0; i < 8; ++i) adders.emplace_back([&, i] { recovery_blob_migrating(b.data.path(), "v" + std::to_string(i)); });
    for (auto& t : adders) t.join();
    // The ids v0 to v7 all differ, so eight entries mean that no update was lost. The joins above
    // must come first, or the read could miss a late one.
    EXPECT_EQ(migrating_marker_read(b.data.path()).size(), 8u);
}

TEST(CompanionCards, RouteRequestsAndUploads) {
    SiteBench b;
    // An empty base stands for the site's own, so one case can pass a foreign base. The client
    // name goes along with each request made through this helper.
    auto req = [&](std::string method, std::string path, std::optional<std::string> token, std::optional<std::string> body,
                   std::optional<bool> binary = {}, std::string base = "") {
        return nlohmann::json::parse(b.wait(ovik_site_request(b.sc(), base.empty() ? b.base() : base, method, path, token, body,
                                                              std::string("qel/1.0"), binary)));
    };
    // The fake answers a route without a script by describing the request it received, so the
    // headers and body can be read from the answer. An empty token must send no authorization
    // header at all.
    auto echo = req("GET", "/users/search?q=ab", std::string(""), std::nullopt);
    EXPECT_EQ(echo["status"], 200);
    auto seen = nlohmann::json::parse(echo["body"].get<std::string>());
    EXPECT_FALSE(seen["headers"].contains("authorization"));
    EXPECT_EQ(seen["headers"]["x-ovik-client"], "qel/1.0");
    // An empty body is still a body: the JSON content type is set, unlike for a request whose body
    // is absent.
    seen = nlohmann::json::parse(req("POST", "/cards/1/rate", std::string("tok"), std::string(""))["body"].get<std::string>());
    EXPECT_EQ(seen["headers"]["authorization"], "Bearer tok");
    EXPECT_EQ(seen["headers"]["content-type"], "application/json");
    EXPECT_EQ(seen["body"], "");
    EXPECT_EQ(failure([&] { req("GET", "/users/search?q=a..b", {}, {}); }), "Not an OVIK card or bundle route.");
    EXPECT_EQ(failure([&] { req("POST", "/extras/1", {}, {}); }), "Not an OVIK card or bundle route.");
    // PATCH passes the route check for this path and is refused for its method. With a foreign
    // base as well, the next line gets the text about the base, so that check comes first.
    EXPECT_EQ(failure([&] { req("PATCH", "/cards/1", {}, {}); }), "Unsupported request method.");
    EXPECT_EQ(failure([&] { req("PATCH", "/cards/1", {}, {}, {}, "https://x.test/api"); }), "Not the OVIK site.");
    // The length of 5 is given because the data ends in a zero byte, which a plain C string would
    // drop. The byte 89 isn't valid UTF-8 here, which is why a binary answer is returned as
    // base64.
    b.site.script("GET", "/cards/bin", 200, std::string("\x89PNG\0", 5));
    EXPECT_EQ(req("GET", "/cards/bin", {}, {}, true)["body"], core::base64_encode(core::as_bytes(std::string("\x89PNG\0", 5))));
    b.site.script("GET", "/cards/missing", 404, "not here");
    // The binary flag doesn't apply to this failed answer: the 404 keeps its body as plain text,
    // so its message stays readable.
    EXPECT_EQ(req("GET", "/cards/missing", {}, {}, true), (nlohmann::json{{"body", "not here"}, {"status", 404}}));

    auto up = [&](std::string path, std::string token, std::string b64, std::optional<std::map<std::string, std::string>> fields,
                  std::optional<std::string> mime) {
        return nlohmann::json::parse(b.wait(ovik_card_upload(b.sc(), b.base(), path, token, "card.png", b64, fields, mime)));
    };
    const std::string png = core::base64_encode(core::as_bytes(std::string("PNGDATA")));
    // The bytes are no real image and no type is given, yet the part is sent as image/png, so the
    // type isn't taken from the content.
    auto answer = up("/cards/drafts", "tok", png, std::map<std::string, std::string>{{"title", "Ada"}}, std::nullopt);
    auto parts = nlohmann::json::parse(answer["body"].get<std::string>())["parts"];
    // This has to stop the test on failure, because the lines below index into the parts. The file
    // comes first and the extra fields follow.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["name"], "cardImage");
    EXPECT_EQ(parts[0]["fileName"], "card.png");
    EXPECT_EQ(parts[0]["contentType"], "image/png");
    EXPECT_EQ(parts[0]["data"], png);
    EXPECT_EQ(parts[1]["name"], "title");
    EXPECT_EQ(parts[1]["data"], core::base64_encode(core::as_bytes(std::string("Ada"))));
    EXPECT_FALSE(nlohmann::json::parse(answer["body"].get<std::string>())["headers"].contains("x-ovik-client"));
    // The route decides the name of the file part: "bundle" here, "cardImage" for the card route
    // above. The type passed in replaces the default.
    auto bundle = up("/bundles", "tok", png, std::nullopt, std::string("application/zip"));
    EXPECT_EQ(nlohmann::json::parse(bundle["body"].get<std::string>())["parts"][0]["name"], "bundle");
    // Unlike the plain request, which goes out without a token, an upload with an empty token is
    // refused.
    EXPECT_EQ(failure([&] { up("/bundles", "", png, {}, {}); }), "Not signed in to ovikhub.test.");
    // A bundle upload allows only the exact path "/bundles", and a card path needs something after
    // "/cards/". Parent steps are refused both plain and percent-encoded, and so is a backslash.
    for (const char* bad : {"/bundles/", "/bundles/1", "/cards", "/cards/%2E%2E/1", "/cards/1/../2", "/cards/a\\b"})
        EXPECT_EQ(failure([&] { up(bad, "tok", png, {}, {}); }), "Not an OVIK card route.") << bad;
    // Symbol 42 is the character code of "*", and offset 0 is its place in the text.
    EXPECT_EQ(failure([&] { up("/cards/x", "tok", "***", {}, {}); }), "Invalid symbol 42, offset 0.");
    EXPECT_NE(failure([&] { up("/cards/x", "tok", png, {}, std::string("not a type")); }), "<no error>");
}
