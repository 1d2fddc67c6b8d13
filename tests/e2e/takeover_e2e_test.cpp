// The library takeover on the real program through the bridge: a synced library built beside
// the login's takes its place, a stop by SIGKILL at any moment leaves the old library or the
// new one whole after the next start's recovery, a rollback puts everything back, a bad plan
// changes nothing, and a merge copy no run names is gone at start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "support/bridge_client.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::kPassword;
using ovik::test::ok;
namespace fs = std::filesystem;

namespace {


std::string card(const std::string& id, const std::string& name) {
    return Json{{"spec", "ovik_card"}, {"spec_version", "1.0"}, {"id", id}, {"data", {{"name", name}}}}.dump();
}

void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string text_of(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What a folder that should be gone still holds, for the failure message.
std::string left_in(const fs::path& folder) {
    std::string out = "left in " + folder.string() + ":";
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out += " " + it->path().lexically_relative(folder).string();
    return out;
}

// One installation: x's library open under the login "ann", and z's to come.
struct Home {
    fs::path home;
    // The program every start of this home runs.
    std::string binary = OVIK_BINARY;
    fs::path app() const { return home / "data" / "vode.qel.desktop"; }
    fs::path base() const { return home / "Documents" / "qel-vode"; }
    std::string from() const { return (base() / "ann").string(); }
    std::string aside() const { return (base() / "ann-aside").string(); }
    std::string staging() const { return (base() / "ann joining z2").string(); }
    std::string x_account() const { return (app() / "ovik-account-x1.json").string(); }
    std::string z_account() const { return (app() / "ovik-account-z2.json").string(); }
    std::string journal() const { return (app() / "sync-takeover.json").string(); }

    Json plan() const {
        return {{"x_id", "x1"},
                {"z_id", "z2"},
                {"username", "ann"},
                {"aside_name", "ann-aside"},
                {"base", base().string()},
                {"from", from()},
                {"aside", aside()},
                {"staging", staging()},
                {"x_account", x_account()},
                {"z_account", z_account()},
                {"x_pointer", (app() / "ovik-data-dir-x1.txt").string()},
                {"z_pointer", (app() / "ovik-data-dir-z2.txt").string()},
                {"z_keychain", "dek-z2"}};
    }
};

struct Session {
    std::unique_ptr<ovik::test::Running> app;
    std::unique_ptr<BridgeClient> page;
};

Session start(const Home& h, std::vector<std::string> env = {}) {
    Session s;
    s.app = std::make_unique<ovik::test::Running>(h.home, std::move(env), h.binary);
    s.page = BridgeClient::ipc(s.app->port, s.app->token, "main");
    return s;
}

void open_library(BridgeClient& page, const std::string& account, const std::string& keychain, const std::string& root) {
    ok(page.invoke("vault_unlock_password",
                   {{"accountPath", account}, {"keychainAccount", keychain}, {"password", kPassword}, {"remember", false}}, 60s));
    ok(page.invoke("db_init", {{"dbPath", root + "/ovik.db"}, {"legacyPath", nullptr}}, 60s));
}

std::vector<std::string> card_ids(BridgeClient& page) {
    std::vector<std::string> ids;
    for (const auto& row : ok(page.invoke("card_list", Json::object(), 30s))) ids.push_back(row.value("id", ""));
    return ids;
}

// x's library with its card, its pointer and the registry, as the page made them.
void make_x(const Home& h) {
    Session s = start(h);
    ok(s.page->invoke("vault_init", {{"accountPath", h.x_account()}, {"keychainAccount", "dek-x1"}, {"username", "ann"},
                                     {"password", kPassword}, {"remember", false}}, 60s));
    ok(s.page->invoke("claim_data_root", {{"root", h.from()}, {"accountId", "x1"}}));
    ok(s.page->invoke("db_init", {{"dbPath", h.from() + "/ovik.db"}, {"legacyPath", nullptr}}, 60s));
    ok(s.page->invoke("card_save", {{"cardJson", card("c1", "Old")}, {"encryptImages", true}}, 30s));
    put(h.app() / "ovik-data-dir-x1.txt", h.from());
    put(h.app() / "ovik-accounts.json",
        Json{{"accounts", {{{"id", "x1"}, {"username", "ann"}, {"basePath", h.base().string()}}}}, {"lastUsedId", "x1"}}.dump());
}

// The page's steps after begin: z's library in staging under a new key, with its card.
void build_z(const Home& h, BridgeClient& page) {
    ok(page.invoke("vault_init", {{"accountPath", h.z_account()}, {"keychainAccount", "dek-z2"}, {"username", "ann"},
                                  {"password", kPassword}, {"remember", false}}, 60s));
    ok(page.invoke("claim_data_root", {{"root", h.staging()}, {"accountId", "z2"}}));
    ok(page.invoke("db_init", {{"dbPath", h.staging() + "/ovik.db"}, {"legacyPath", nullptr}}, 60s));
    ok(page.invoke("card_save", {{"cardJson", card("c2", "Synced")}, {"encryptImages", true}}, 30s));
}

// After recovery: either x's library alone at `from`, or z's there and x's aside; each whole.
void expect_whole(const Home& h, const std::string& direction) {
    Session s = start(h);
    if (direction == "back") {
        EXPECT_FALSE(fs::exists(h.staging())) << left_in(h.staging());
        EXPECT_FALSE(fs::exists(h.aside())) << left_in(h.aside());
        EXPECT_FALSE(fs::exists(h.z_account()));
        EXPECT_FALSE(fs::exists(h.app() / "ovik-data-dir-z2.txt"));
        EXPECT_EQ(text_of(h.app() / "ovik-data-dir-x1.txt"), h.from());
        open_library(*s.page, h.x_account(), "dek-x1", h.from());
        EXPECT_EQ(card_ids(*s.page), std::vector<std::string>{"c1"});
    } else {
        EXPECT_FALSE(fs::exists(h.staging())) << left_in(h.staging());
        EXPECT_EQ(text_of(h.app() / "ovik-data-dir-x1.txt"), h.aside());
        EXPECT_EQ(text_of(h.app() / "ovik-data-dir-z2.txt"), h.from());
        const auto reg = Json::parse(text_of(h.app() / "ovik-accounts.json"));
        EXPECT_EQ(reg["lastUsedId"], "z2");
        EXPECT_EQ(reg["accounts"][0]["hidden"], true);
        open_library(*s.page, h.z_account(), "dek-z2", h.from());
        EXPECT_EQ(card_ids(*s.page), std::vector<std::string>{"c2"});
        open_library(*s.page, h.x_account(), "dek-x1", h.aside());
        EXPECT_EQ(card_ids(*s.page), std::vector<std::string>{"c1"});
    }
    EXPECT_FALSE(fs::exists(h.journal()));
}

std::string recover(const Home& h) {
    Session s = start(h);
    return ok(s.page->invoke("sync_takeover_recover", Json::object(), 60s)).get<std::string>();
}

}  // namespace

TEST(TakeoverE2e, CommitHandsTheLoginToTheSyncedLibrary) {
    Home h{ovik::test::make_temp_dir()};
    ovik::test::RemovedAtEnd cleanup{h.home};
    make_x(h);
    {
        Session s = start(h);
        open_library(*s.page, h.x_account(), "dek-x1", h.from());
        EXPECT_TRUE(ok(s.page->invoke("sync_takeover_begin", {{"journal", h.plan()}}, 30s)).is_null());
        // Begin closed the library.
        EXPECT_FALSE(s.page->invoke("card_list", Json::object(), 30s).ok);
        build_z(h, *s.page);
        EXPECT_TRUE(ok(s.page->invoke("sync_takeover_commit", Json::object(), 60s)).is_null());
        EXPECT_EQ(s.page->invoke("sync_takeover_commit", Json::object(), 60s).error, "No takeover is under way.");
        EXPECT_EQ(ok(s.page->invoke("sync_takeover_recover", Json::object(), 60s)), "");
    }
    expect_whole(h, "forward");
}

TEST(TakeoverE2e, RollbackPutsTheLibraryBackAndABadPlanChangesNothing) {
    Home h{ovik::test::make_temp_dir()};
    ovik::test::RemovedAtEnd cleanup{h.home};
    make_x(h);
    {
        Session s = start(h);
        open_library(*s.page, h.x_account(), "dek-x1", h.from());
        auto twice = h.plan();
        twice["staging"] = h.from();
        EXPECT_EQ(s.page->invoke("sync_takeover_begin", {{"journal", twice}}, 30s).error,
                  "The takeover plan names one place twice, so nothing was changed.");
        put(h.aside() + "/x", "");
        EXPECT_EQ(s.page->invoke("sync_takeover_begin", {{"journal", h.plan()}}, 30s).error,
                  h.aside() + " is in the way, so nothing was changed.");
        fs::remove_all(h.aside());
        const auto short_plan = s.page->invoke("sync_takeover_begin", {{"journal", Json::array({"", "x1"})}}, 30s);
        EXPECT_NE(short_plan.error.find("expected struct Journal with 16 elements"), std::string::npos) << short_plan.error;
        EXPECT_FALSE(fs::exists(h.journal()));
        EXPECT_EQ(card_ids(*s.page), std::vector<std::string>{"c1"});  // still open

        // A commit with no run under way leaves the library open and unlocked.
        EXPECT_EQ(s.page->invoke("sync_takeover_commit", Json::object(), 60s).error, "No takeover is under way.");
        EXPECT_EQ(card_ids(*s.page), std::vector<std::string>{"c1"});
        // A save seals with the vault's key: still there.
        ok(s.page->invoke("card_save", {{"cardJson", card("c3", "Later")}, {"encryptImages", true}}, 30s));
        ok(s.page->invoke("card_delete", {{"id", "c3"}, {"deleteChats", true}}, 30s));
        // The rollback the page calls after a begin that refused closes the library and locks
        // the vault all the same, and answers false: the page then opens the library again.
        EXPECT_EQ(ok(s.page->invoke("sync_takeover_rollback", Json::object(), 60s)), false);
        EXPECT_EQ(s.page->invoke("card_list", Json::object(), 30s).error, "db not initialized");
        EXPECT_EQ(ok(s.page->invoke("vault_is_unlocked", Json::object(), 30s)), false);
        open_library(*s.page, h.x_account(), "dek-x1", h.from());
        EXPECT_EQ(card_ids(*s.page), std::vector<std::string>{"c1"});
        ok(s.page->invoke("sync_takeover_begin", {{"journal", h.plan()}}, 30s));
        build_z(h, *s.page);
        EXPECT_EQ(ok(s.page->invoke("sync_takeover_rollback", Json::object(), 60s)), true);
        EXPECT_EQ(ok(s.page->invoke("sync_takeover_recover", Json::object(), 60s)), "");
    }
    expect_whole(h, "back");
}

TEST(TakeoverE2e, AStopBeforeTheCommitIsUndoneAtTheNextStart) {
    for (const bool built : {false, true}) {
        SCOPED_TRACE(built ? "staging built" : "right after begin");
        Home h{ovik::test::make_temp_dir()};
        ovik::test::RemovedAtEnd cleanup{h.home};
        make_x(h);
        {
            Session s = start(h);
            open_library(*s.page, h.x_account(), "dek-x1", h.from());
            ok(s.page->invoke("sync_takeover_begin", {{"journal", h.plan()}}, 30s));
            if (built) build_z(h, *s.page);
            // The session ends with SIGKILL.
        }
        EXPECT_EQ(recover(h), "back");
        EXPECT_EQ(recover(h), "");
        expect_whole(h, "back");
    }
}

TEST(TakeoverE2e, AMergeCopyThatNoRunNamesIsGoneAtStart) {
    Home h{ovik::test::make_temp_dir()};
    ovik::test::RemovedAtEnd cleanup{h.home};
    put(h.app() / "sync-merge.zcbak", "a whole library, unencrypted");
    put(h.app() / "sync-merge.partial", "part of one");
    {
        // Gone before the bridge opens, so no command ever meets it.
        Session s = start(h);
        EXPECT_FALSE(fs::exists(h.app() / "sync-merge.zcbak"));
        EXPECT_FALSE(fs::exists(h.app() / "sync-merge.partial"));
    }
    // While a run is under way its journal names the copy, which stays.
    put(h.app() / "sync-merge.zcbak", "a whole library, unencrypted");
    put(h.journal(), "{}");
    { Session s = start(h); }
    EXPECT_TRUE(fs::exists(h.app() / "sync-merge.zcbak"));
}

#ifdef OVIK_CRASHPOINTS_BINARY

namespace {

// The home's folders and files (its sockets stay behind), replacing what `to` held.
void home_copy(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::create_directories(to);
    for (const auto& e : fs::recursive_directory_iterator(from)) {
        const fs::path target = to / e.path().lexically_relative(from);
        if (e.is_directory()) fs::create_directories(target);
        else if (e.is_regular_file()) fs::copy_file(e.path(), target);
    }
}

// x's library open, begin answered and z's library built in staging, then the program killed.
// Every start runs the crash-point program: a start of another program would rewrite the
// browser host manifests, whose steps would then be counted among the call's.
Home built_and_stopped(const fs::path& root) {
    Home h{root / "home", OVIK_CRASHPOINTS_BINARY};
    make_x(h);
    Session s = start(h);
    open_library(*s.page, h.x_account(), "dek-x1", h.from());
    ok(s.page->invoke("sync_takeover_begin", {{"journal", h.plan()}}, 30s));
    build_z(h, *s.page);
    return h;
}

// Calls `cmd` in a program that ends before its `n`-th durable step after the call is sent:
// whether the call answered (successfully) first.
bool stopped_call(const fs::path& root, const Home& h, int n, const std::string& cmd) {
    const fs::path arm = root / "armed";
    fs::remove(arm);
    Session s = start(h, {"OVIK_CRASH_AT=" + std::to_string(n), "OVIK_CRASH_ARM=" + arm.string()});
    std::ofstream(arm) << "1";
    const auto call = s.page->send_invoke(cmd);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (s.app->child.wait_exit(0ms)) return false;
        if (const auto r = s.page->try_wait_reply(call, 200ms)) {
            EXPECT_TRUE(r->ok) << r->error;
            return true;
        }
    }
    ADD_FAILURE() << cmd << " neither answered nor stopped";
    return false;
}

}  // namespace

// The commit stopped before each of its durable steps in turn: every stop before the commit
// point is undone ("back"), every one after it finished ("forward"), and a second recovery
// finds nothing to do.
TEST(CrashPointsE2eTakeover, ACommitStoppedAtAnyStepIsUndoneOrFinished) {
    const fs::path root = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{root};
    const Home h = built_and_stopped(root);
    const fs::path pristine = root / "pristine";
    home_copy(h.home, pristine);

    bool finished = false;
    std::set<std::string> seen;
    for (int n = 1; n <= 80 && !finished; ++n) {
        SCOPED_TRACE("stopped before step " + std::to_string(n));
        home_copy(pristine, h.home);
        finished = stopped_call(root, h, n, "sync_takeover_commit");
        const std::string first = recover(h);
        if (finished || first.empty()) {
            // Finished, its answer perhaps lost with the program.
            EXPECT_EQ(first, "");
            expect_whole(h, "forward");
        } else {
            ASSERT_TRUE(first == "back" || first == "forward") << first;
            seen.insert(first);
            EXPECT_EQ(recover(h), "");
            expect_whole(h, first);
        }
        if (HasFailure()) break;
    }
    EXPECT_TRUE(finished) << "the commit never finished";
    EXPECT_EQ(seen, (std::set<std::string>{"back", "forward"}));
}

// A stop inside the swap's two renames leaves phase "build"; the undo that moves both folders
// back and deletes the synced library is itself stopped before each of its steps, and the
// next start's recovery still finds and finishes it.
TEST(CrashPointsE2eTakeover, AnUndoStoppedAtAnyStepIsFinishedByTheNextStart) {
    const fs::path root = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{root};
    const Home h = built_and_stopped(root);
    fs::rename(h.from(), h.aside());
    fs::rename(h.staging(), h.from());
    const fs::path pristine = root / "pristine";
    home_copy(h.home, pristine);

    bool finished = false;
    for (int n = 1; n <= 40 && !finished; ++n) {
        SCOPED_TRACE("stopped before step " + std::to_string(n));
        home_copy(pristine, h.home);
        finished = stopped_call(root, h, n, "sync_takeover_recover");
        const std::string next = recover(h);
        EXPECT_TRUE(next == "back" || next == "") << next;
        if (next == "back") {
            EXPECT_FALSE(finished);
        }
        EXPECT_EQ(recover(h), "");
        expect_whole(h, "back");
        if (HasFailure()) break;
    }
    EXPECT_TRUE(finished) << "the undo never finished";
}

#endif
