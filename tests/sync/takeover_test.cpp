// The library takeover on real folders and files: the plan's refusals, the commit with every
// account change, the undo from each state a stop can leave, finishing a committed run, and
// the merge copy left by a stop before any run began.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "core/file_read.hpp"
#include "db/connection.hpp"
#include "account/qel_session.hpp"
#include "db/open.hpp"
#include "platform/file_credential_store.hpp"
#include "support/error_of.hpp"
#include "support/temp_folder.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/takeover/steps.hpp"
#include "sync/takeover/takeover.hpp"
#include "vault/account_file.hpp"
#include "vault/credential_copy.hpp"

using namespace ovik;
using ovik::test::error_of;
using ovik::test::TempFolder;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Returns the whole file as text, so a comparison is exact to the last byte: a stray newline at
// the end of a pointer file would fail the checks that use this.
std::string text_of(const std::string& path) {
    const auto bytes = core::read_file(path);
    return {bytes.begin(), bytes.end()};
}

// Creates the parent folders first and truncates a file that is already there, so the cases use it
// both to make a file and to spoil an existing one. The stream is a temporary that closes at the
// end of the statement, so the text is written out before the next call looks at the file.
void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// Two libraries under one base, x's open under the login "ann", z's built in staging.
struct World {
    // Must stay the first member: `place` and `store` are initialised from it, and members are
    // initialised in the order of their declaration. Destruction runs in reverse, so `db` goes
    // before the folder object does.
    TempFolder dir;
    sync::TakeoverPlace place{dir / "app", dir / "app/ovik-accounts.json"};
    platform::FileCredentialStore store{dir / "store"};
    sync::DeviceFiles devices;
    db::Db db;
    library::VaultHooks hooks;
    account::LobbyJoinState join;
    // Counts how often the `switch_begins` hook fired. A refused begin must leave it at 0, a begin
    // that runs makes it 1, and a commit after that makes it 2.
    int stops = 0;

    std::string base() const { return dir / "base"; }
    std::string from() const { return dir / "base/ann"; }
    std::string aside() const { return dir / "base/ann-aside"; }
    // The three library folders are siblings under `base`, which the plan checks insist on: an
    // aside folder outside `base`, or one inside `from`, is refused.
    std::string staging() const { return dir / "base/ann joining z2"; }

    // The plan as the page would hand it to begin. The values are positional, so they have to
    // follow the field order of `sync::Journal`. The phase is left empty, and the last two texts
    // are deliberately not real paths: begin must replace them with the registry and merge file of
    // `place`.
    sync::Journal plan() const {
        return {"",          "x1",          "z2",          "ann",
                "ann-aside", base(),        from(),        aside(),
                staging(),   dir / "app/ovik-account-x1.json",  dir / "app/ovik-account-z2.json",
                dir / "app/ovik-data-dir-x1.txt", dir / "app/ovik-data-dir-z2.txt", "dek-z2",
                "page's registry", "page's merge file"};
    }

    // Sets up x's side only: library, account file, pointer and registry entry. Nothing of z may
    // exist yet, because begin refuses a plan whose target places are taken.
    World() {
        fs::create_directories(place.app_data);
        // The newline at the end is deliberate: `expect_as_before` wants the marker to read as
        // exactly "x1", so reading it has to drop the line end. The marker of z is written without
        // one, which covers both forms.
        put(from() + "/.qelchat-vault", "x1\n");
        // Plain text is enough where a test only moves the folder. Tests that put a session back
        // remove this file and let `open_database` make a real one.
        put(from() + "/ovik.db", "x's database");
        put(from() + "/cards/c1.json", "x's card");
        vault::AccountFile account;
        account.username = "ann";
        account.salt_b64 = "c2FsdA==";
        account.wrapped_dek_b64 = "d3JhcHBlZA==";
        vault::account_file_write_pretty(dir / "app/ovik-account-x1.json", account);
        put(dir / "app/ovik-data-dir-x1.txt", from());
        // The "theme" and "version" entries are there to be carried through: after a takeover
        // `expect_taken_over` looks for both unchanged, so a rewrite of the registry that kept
        // only the fields it knows would fail.
        put(place.registry, R"({"accounts":[{"id":"x1","username":"ann","basePath":")" + base() +
                                R"(","createdAt":1,"lastUsed":2,"theme":"dark"}],"lastUsedId":"x1","version":3})");
        // The hook captures `this`, so a World has to stay where it was built; a copy would leave
        // the hook counting on the old object.
        hooks.switch_begins.add([this] { ++stops; });
        open_db();
    }

    // Opens a database file beside the libraries, not the one in `from`, so the folder can be
    // renamed or deleted whatever this connection does. Tests call it again after begin, which
    // closes the connection, to see that the next step closes it too.
    void open_db() { db.swap(db::Connection::open(dir / "open.db", db::vault_open_flags())); }

    // What the page does between begin and commit: z's library in staging, its files and key.
    void build_staging() {
        put(staging() + "/.qelchat-vault", "z2");
        put(staging() + "/ovik.db", "z's database");
        put(staging() + "/cards/c2.json", "z's card");
        vault::AccountFile account;
        account.username = "ann";
        account.salt_b64 = "c2FsdA==";
        // Login and salt are the same as x's and only the wrapped key differs, since both accounts
        // go by "ann" until the commit renames x.
        account.wrapped_dek_b64 = "ej8=";
        vault::account_file_write_pretty(dir / "app/ovik-account-z2.json", account);
        put(dir / "app/ovik-data-dir-z2.txt", staging());
        store.set(vault::keychain_service(), "dek-z2", "secret");
        put(place.merge_file(), "archive");
        // Loads the device file for the staging folder, which gives that folder a slot of its own.
        // The commit must move this slot to `from`, or the library would lose its device identity
        // along with its old path.
        sync::device_file_load(devices, place.app_data, staging());
    }

    void begin() { sync::takeover_begin(place, db, hooks, store, plan()); }

    // The vault unlocked and a key arrived by a join, as the page leaves them for a rollback.
    void keys_held(vault::Vault& vault) {
        core::Key key{};
        key.fill(3);
        vault.install(key);
        join.join = account::LobbyJoin{};
    }

    // x's library whole at `from`, nothing of z left.
    void expect_as_before() const {
        EXPECT_EQ(text_of(from() + "/cards/c1.json"), "x's card");
        EXPECT_EQ(sync::vault_marker_read(from()), "x1");
        for (const auto& gone : {aside(), staging(), dir / "app/ovik-account-z2.json", dir / "app/ovik-data-dir-z2.txt",
                                 place.merge_file(), place.journal()})
            EXPECT_FALSE(fs::exists(gone)) << gone;
        // The cast is needed because `get` is not a const method while this check is. The entry
        // has to be gone altogether: an empty secret left under the name would still fail.
        EXPECT_EQ(const_cast<platform::FileCredentialStore&>(store).get(vault::keychain_service(), "dek-z2"), std::nullopt);
        EXPECT_EQ(text_of(dir / "app/ovik-data-dir-x1.txt"), from());
    }

    // z's library at `from` under the login, x's set aside and hidden.
    void expect_taken_over() const {
        EXPECT_EQ(text_of(from() + "/cards/c2.json"), "z's card");
        EXPECT_EQ(text_of(aside() + "/cards/c1.json"), "x's card");
        EXPECT_FALSE(fs::exists(staging()));
        EXPECT_FALSE(fs::exists(place.merge_file()));
        EXPECT_FALSE(fs::exists(place.journal()));
        // The two pointers are crossed over compared with the start: x's now names the aside
        // folder, and z's names the folder that x's named before.
        EXPECT_EQ(text_of(dir / "app/ovik-data-dir-x1.txt"), aside());
        EXPECT_EQ(text_of(dir / "app/ovik-data-dir-z2.txt"), from());
        EXPECT_EQ(vault::account_file_read(dir / "app/ovik-account-x1.json")->username, "ann-aside");
        const auto reg = Json::parse(text_of(place.registry));
        EXPECT_EQ(reg["lastUsedId"], "z2");
        EXPECT_EQ(reg["version"], 3);
        // Asserts instead of expecting, because the lines below index both entries. The count also
        // catches a finishing run that lists z2 a second time.
        ASSERT_EQ(reg["accounts"].size(), 2u);
        const auto& x = reg["accounts"][0];
        EXPECT_EQ(x["username"], "ann-aside");
        // The base path does not change for x, as it names the parent and the login names the
        // folder inside it: base/ann becomes base/ann-aside through the new username alone.
        EXPECT_EQ(x["basePath"], base());
        EXPECT_EQ(x["hidden"], true);
        EXPECT_EQ(x["asideFor"], "z2");
        EXPECT_EQ(x["theme"], "dark");
        const auto& z = reg["accounts"][1];
        EXPECT_EQ(z["id"], "z2");
        EXPECT_EQ(z["username"], "ann");
        EXPECT_EQ(z["basePath"], base());
        // The creation time is written as a multiple of 1000, and an account fresh from a takeover
        // has the same value for its last use.
        EXPECT_EQ(z["createdAt"].get<std::int64_t>() % 1000, 0);
        EXPECT_EQ(z["createdAt"], z["lastUsed"]);
        // The identity made in staging now belongs to the login's folder.
        const auto ids = sync::device_file_read(place.app_data / sync::kDeviceFileName);
        EXPECT_TRUE(ids.contains(sync::device_slot(from())));
        EXPECT_FALSE(ids.contains(sync::device_slot(staging())));
    }
};

// Use it only while a readable journal is on disk, as the result is dereferenced without a check.
sync::Journal journal_on_disk(const World& w) { return *sync::journal_read(w.place.journal()); }

}  // namespace

TEST(Takeover, BeginRefusesABadPlanWritingNothing) {
    using Plan = sync::Journal;
    struct Case {
        const char* name;
        // Runs after the plan was copied out of the World, so a case can spoil the disk, the plan
        // or both. Changes to the plan reach begin through the reference.
        std::function<void(World&, Plan&)> make;
        // A function and not a string, because the sentences about a path contain the temporary
        // folder, which is known only once the World of that case exists.
        std::function<std::string(const World&)> error;
    };
    // This one sentence answers more than plain duplicates: folders inside one another, paths
    // outside `base`, relative paths and an empty id are refused with the same words.
    const std::string twice = "The takeover plan names one place twice, so nothing was changed.";
    auto fixed = [](std::string t) { return [t](const World&) { return t; }; };
    auto way = [](std::function<std::string(const World&)> path) {
        return [path](const World& w) { return path(w) + " is in the way, so nothing was changed."; };
    };
    const std::vector<Case> cases = {
        {"a journal exists", [](World& w, Plan&) { put(w.place.journal(), "?"); },
         fixed("A join that did not finish is still being undone. Restart Qel Vevu, then try again.")},
        {"aside exists", [](World& w, Plan&) { fs::create_directories(w.aside()); }, way([](const World& w) { return w.aside(); })},
        {"staging exists", [](World& w, Plan&) { fs::create_directories(w.staging()); },
         way([](const World& w) { return w.staging(); })},
        {"a dangling link at staging", [](World& w, Plan&) { fs::create_symlink(w.dir / "nowhere", w.staging()); },
         way([](const World& w) { return w.staging(); })},
        {"z's account file exists", [](World&, Plan& p) { put(p.z_account, "{}"); },
         way([](const World& w) { return w.dir / "app/ovik-account-z2.json"; })},
        {"z's pointer exists", [](World&, Plan& p) { put(p.z_pointer, "/x"); },
         way([](const World& w) { return w.dir / "app/ovik-data-dir-z2.txt"; })},
        {"z's key entry exists", [](World& w, Plan&) { w.store.set(vault::keychain_service(), "dek-z2", "live"); },
         fixed("dek-z2 is in the way, so nothing was changed.")},
        {"z is listed already",
         [](World& w, Plan&) {
             // x1 stays in the list on purpose. Without it begin could refuse because x is not
             // listed, and the case would say nothing about z2.
             put(w.place.registry, R"({"accounts":[{"id":"x1"},{"id":"z2"}]})");
         },
         fixed("z2 is in the way, so nothing was changed.")},
        {"from is claimed by another account", [](World& w, Plan&) { put(w.from() + "/.qelchat-vault", "q9"); },
         fixed("This library's folder is not where its account says, so nothing was changed.")},
        {"from holds no library", [](World& w, Plan&) { fs::remove(w.from() + "/ovik.db"); },
         fixed("This library's folder is not where its account says, so nothing was changed.")},
        {"x is not listed", [](World& w, Plan&) { put(w.place.registry, R"({"accounts":[{"id":"x9"}]})"); },
         fixed("this account is not in the account list")},
        {"the registry is not JSON", [](World& w, Plan&) { put(w.place.registry, "{"); },
         fixed("the account list could not be read")},
        {"one id for both", [](World&, Plan& p) { p.z_id = p.x_id; }, fixed(twice)},
        {"staging is from", [](World&, Plan& p) { p.staging = p.from + "/"; }, fixed(twice)},
        {"aside inside from", [](World&, Plan& p) { p.aside = p.from + "/old"; }, fixed(twice)},
        {"aside outside base", [](World& w, Plan& p) { p.aside = w.dir / "elsewhere"; }, fixed(twice)},
        {"from is base", [](World&, Plan& p) { p.from = p.base; }, fixed(twice)},
        {"staging climbs out of base", [](World&, Plan& p) { p.staging = p.base + "/../up"; }, fixed(twice)},
        {"one account file for both", [](World&, Plan& p) { p.z_account = p.x_account; }, fixed(twice)},
        {"one pointer for both", [](World&, Plan& p) { p.z_pointer = p.x_pointer; }, fixed(twice)},
        {"z's account file inside a library", [](World&, Plan& p) { p.z_account = p.staging + "/account.json"; },
         fixed(twice)},
        {"z's account file is the journal", [](World& w, Plan& p) { p.z_account = w.place.journal(); }, fixed(twice)},
        {"x's account file is the registry", [](World& w, Plan& p) { p.x_account = w.place.registry; }, fixed(twice)},
        {"a relative folder", [](World&, Plan& p) { p.aside = "ann-aside"; }, fixed(twice)},
        {"an empty id", [](World&, Plan& p) { p.z_id.clear(); }, fixed(twice)},
        {"a pointer that is not one", [](World& w, Plan& p) { p.z_pointer = w.dir / "app/ovik-account-x1.json.bak"; },
         fixed("not a data folder pointer file")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own World, so the damage of one cannot be the reason for the refusal
        // of the next.
        World w;
        auto plan = w.plan();
        c.make(w, plan);
        // Compared before and after because the first case puts a journal there itself; for the
        // others this means that a refused begin leaves none.
        const bool journal_before = fs::exists(w.place.journal());
        EXPECT_EQ(error_of([&] { sync::takeover_begin(w.place, w.db, w.hooks, w.store, plan); }), c.error(w));
        EXPECT_EQ(fs::exists(w.place.journal()), journal_before);
        // A refusal has to come before anything is stopped: the person goes on working in the open
        // library, so the connection stays open and the hook has not fired.
        EXPECT_TRUE(w.db.is_open());
        EXPECT_EQ(w.stops, 0);
    }
}

TEST(Takeover, BeginStoresThePlanInPhaseBuildAndClosesTheDatabase) {
    World w;
    w.begin();
    auto expected = w.plan();
    expected.phase = "build";
    // Begin fills in these two from `place` and does not take the page's texts, so the comparison
    // with the whole journal fails if either placeholder of `plan()` gets through.
    expected.registry = w.place.registry;
    expected.merge_file = w.place.merge_file();
    EXPECT_EQ(journal_on_disk(w), expected);
    EXPECT_FALSE(w.db.is_open());
    EXPECT_EQ(w.stops, 1);
}

TEST(Takeover, BeginsAtOnceStartOneRun) {
    World w;
    // Sized before the threads start, so no element moves and each thread writes to its own string
    // without a lock.
    std::vector<std::string> outcomes(8);
    {
        // The inner scope matters: a `jthread` joins in its destructor, so by the closing brace
        // the outcomes are written and can be counted.
        std::vector<std::jthread> calls;
        for (auto& outcome : outcomes) calls.emplace_back([&] { outcome = error_of([&] { w.begin(); }); });
    }
    // `error_of` gives "<no error>" when nothing was thrown. Of 8 calls one must win, and the
    // other 7 must be refused because of the winner's journal, not through a half-made state of
    // their own.
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "<no error>"), 1);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(),
                         "A join that did not finish is still being undone. Restart Qel Vevu, then try again."),
              7);
}

TEST(Takeover, CommitSwapsTheFoldersAndRewritesTheAccounts) {
    World w;
    w.begin();
    w.build_staging();
    // Begin closed the database, so it is opened again here; otherwise the check that the commit
    // closes it would pass without the commit doing anything.
    w.open_db();
    w.join.join = account::LobbyJoin{};
    w.join.join->key.fill(7);
    sync::takeover_commit(w.place, w.db, w.hooks, w.devices, w.join);
    w.expect_taken_over();
    EXPECT_FALSE(w.db.is_open());
    EXPECT_FALSE(w.join.join.has_value());
    // One stop from begin and one from the commit: whatever was started in between, while the page
    // built staging, has to be stopped again before the folders move.
    EXPECT_EQ(w.stops, 2);
    // The empty answer means that no run was found. The commit removed its journal, which is also
    // why the second commit below is refused.
    EXPECT_EQ(sync::takeover_recover(w.place, w.devices, w.store), "");
    EXPECT_EQ(error_of([&] { sync::takeover_commit(w.place, w.db, w.hooks, w.devices, w.join); }), "No takeover is under way.");
}

TEST(Takeover, AStrayCommitLeavesTheOpenLibraryAlone) {
    World w;
    vault::Vault vault;
    w.keys_held(vault);
    // Counts calls of the optional last argument of the commit. It has to stay at 0, since sync
    // must not be stopped for a run that does not exist.
    int sync_stops = 0;
    EXPECT_EQ(error_of([&] { sync::takeover_commit(w.place, w.db, w.hooks, w.devices, w.join, [&] { ++sync_stops; }); }),
              "No takeover is under way.");
    EXPECT_TRUE(w.db.is_open());
    EXPECT_TRUE(vault.holds_key());
    EXPECT_TRUE(w.join.join.has_value());
    EXPECT_EQ(w.stops, 0);
    EXPECT_EQ(sync_stops, 0);
}

// The page rolls back after any failed step of a join, a begin that refused included: no run
// began, yet the library closes, the vault locks and the arrived key goes; the session the
// preparation moved out of the library goes back into it, and only into it.
TEST(Takeover, RollbackAfterABeginThatFailedClosesLocksAndForgets) {
    struct Case {
        const char* what;
        std::function<void(World&)> spoil;  // what makes begin refuse; none: begin is not called
        bool session_back;                  // the vault still holds the key of the library left
    };
    const Case cases[] = {
        {"the aside folder is in the way", [](World& w) { put(w.aside() + "/x", ""); }, true},
        {"the folder holds another account's library", [](World& w) { put(w.from() + "/.qelchat-vault", "x9\n"); }, true},
        {"no begin at all", nullptr, true},
        {"the open vault holds another key", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        core::Key home{};
        home.fill(9);
        vault::Vault vault;
        vault.install(home);
        // The placeholder text is no database. With it gone, `open_database` creates a real one
        // under the home key, which can hold a session.
        fs::remove(w.from() + "/ovik.db");
        w.db.swap(db::open_database(w.from() + "/ovik.db", vault, [] {}));  // x's library, open
        w.join.join = account::LobbyJoin{};
        w.join.join->key.fill(7);
        w.join.join->epoch = core::Key{};
        w.join.join->epoch->fill(8);
        account::Stored session;
        session.account = {{"id", "acc-1"}};
        session.refresh = "refresh-token";
        session.via = "password";
        w.join.join->session = session;
        w.join.join->home_key = home;
        if (c.spoil) {
            c.spoil(w);
            EXPECT_FALSE(error_of([&] { w.begin(); }).empty());
            // Makes sure the refused begin left no journal, so that the rollback below really is
            // one without a run.
            ASSERT_FALSE(fs::exists(w.place.journal()));
        }
        // Done after the begin step, so the vault differs from the join's `home_key` just when the
        // rollback starts. With no run to go by, the session is then not put back, though closing,
        // locking and forgetting still happen.
        if (!c.session_back) {
            core::Key other{};
            other.fill(4);
            vault.install(other);
        }

        // The answer tells whether a run was undone, not whether anything was done: it is false
        // here even where the session was written back and the vault locked.
        EXPECT_FALSE(sync::takeover_rollback(w.place, vault, w.db, w.store, w.join));
        EXPECT_FALSE(w.db.is_open());
        EXPECT_FALSE(vault.holds_key());
        EXPECT_FALSE(w.join.join.has_value());
        EXPECT_TRUE(fs::exists(w.from() + "/cards/c1.json"));

        // The rollback locked the first vault and closed the connection, so the library is read
        // back through fresh ones, opened with the same home key.
        vault::Vault v;
        v.install(home);
        db::Db db;
        db.swap(db::open_database(w.from() + "/ovik.db", v, [] {}));
        const auto back = account::session_load(v, db);
        // Presence itself is the result under test: the session must be missing when the vault
        // held another key, and the fields are compared only if one came back.
        ASSERT_EQ(back.has_value(), c.session_back);
        if (back) {
            EXPECT_EQ(back->refresh, "refresh-token");
            EXPECT_EQ(back->account, session.account);
        }
    }
}

// A journal that does not read still tells of a run: the rollback closes the library open
// under the arrived key, locks the vault and forgets that key, though it can undo nothing.
TEST(Takeover, RollbackWithAJournalThatDoesNotReadStillClosesLocksAndForgets) {
    World w;
    // JSON cut off in the middle, as a write that was stopped could leave it: the file exists but
    // cannot be parsed.
    put(w.place.journal(), "{\"phase\":");
    vault::Vault vault;
    w.keys_held(vault);
    EXPECT_FALSE(sync::takeover_rollback(w.place, vault, w.db, w.store, w.join));
    EXPECT_FALSE(w.db.is_open());
    EXPECT_FALSE(vault.holds_key());
    EXPECT_FALSE(w.join.join.has_value());
    EXPECT_EQ(text_of(w.from() + "/cards/c1.json"), "x's card");
}

TEST(Takeover, CommitRefusesWhenTheSwapCannotRunAndKeepsPhaseBuild) {
    struct Case {
        const char* name;
        std::function<void(World&)> make;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"staging never built", [](World&) {}, "The synced library was not made, so nothing was moved."},
        {"staging marked for another", [](World& w) { put(w.staging() + "/.qelchat-vault", "q9"); },
         "The synced library was not made, so nothing was moved."},
        {"from's marker gone", [](World& w) { fs::remove(w.from() + "/.qelchat-vault"); },
         "This library's folder is not where its account says, so nothing was moved."},
        {"x unlisted meanwhile", [](World& w) { put(w.place.registry, R"({"accounts":[]})"); },
         "this account is not in the account list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.begin();
        // The first case needs staging to be missing, so the build is skipped for it by name;
        // renaming that case means changing this line too.
        if (std::string(c.name) != "staging never built") w.build_staging();
        // Has to follow the build, which writes the marker of staging and would otherwise
        // overwrite the wrong one a case puts there.
        c.make(w);
        EXPECT_EQ(error_of([&] { sync::takeover_commit(w.place, w.db, w.hooks, w.devices, w.join); }), c.error);
        // The phase decides which way a later recovery goes. As long as it says "build" the run
        // can still be undone, so a refused commit must not have moved it on.
        EXPECT_EQ(journal_on_disk(w).phase, "build");
        EXPECT_TRUE(fs::exists(w.from() + "/ovik.db"));
    }
}

TEST(Takeover, RecoveryUndoesEveryStateAStopBeforeTheCommitLeaves) {
    struct Case {
        const char* name;
        std::function<void(World&)> stop;
    };
    const std::vector<Case> cases = {
        {"right after begin", [](World&) {}},
        {"staging built", [](World& w) { w.build_staging(); }},
        {"from moved aside",
         [](World& w) {
             w.build_staging();
             // A stop between the two renames: nothing is at `from`, and both libraries wait under
             // their other names.
             fs::rename(w.from(), w.aside());
         }},
        {"both renames done",
         [](World& w) {
             w.build_staging();
             fs::rename(w.from(), w.aside());
             // The furthest state that still counts as undone: z's library is at `from`, but the
             // journal says "build", so it has to be removed and x's brought back.
             fs::rename(w.staging(), w.from());
         }},
        {"staging half deleted by an earlier undo",
         [](World& w) {
             w.build_staging();
             // The marker file stays, so the folder can still be recognised as z's although its
             // content is mostly gone.
             fs::remove_all(w.staging() + "/cards");
             fs::remove(w.staging() + "/ovik.db");
         }},
        {"staging emptied but its folder left by an earlier undo",
         [](World& w) {
             w.build_staging();
             // Here the marker is gone as well, so the undo has to cope with an empty staging
             // folder that no longer says whose it is.
             for (const auto& e : fs::directory_iterator(w.staging())) fs::remove_all(e.path());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.begin();
        c.stop(w);
        // "back" means the run was undone. The second call answers with an empty text, since the
        // first has to remove the journal once its work is finished.
        EXPECT_EQ(sync::takeover_recover(w.place, w.devices, w.store), "back");
        w.expect_as_before();
        EXPECT_EQ(sync::takeover_recover(w.place, w.devices, w.store), "");
    }
}

TEST(Takeover, RecoveryFinishesACommittedRunHoweverFarItsAccountChangesGot) {
    struct Case {
        const char* name;
        std::function<void(World&, const sync::Journal&)> stop;
    };
    const std::vector<Case> cases = {
        {"before any account change", [](World&, const sync::Journal&) {}},
        {"pointers done", [](World& w, const sync::Journal& j) {
             // Does part of the account changes by hand: device slot and pointers are new,
             // registry and account file still old. Recovery has to accept the finished part and
             // add the rest.
             sync::device_slot_move(w.devices, w.place.app_data, j.staging, j.from);
             put(j.x_pointer, j.aside);
             put(j.z_pointer, j.from);
         }},
        {"every change done, the clean-up not",
         [](World& w, const sync::Journal& j) { sync::takeover_accounts(j, w.devices, w.place.app_data); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.begin();
        w.build_staging();
        auto j = journal_on_disk(w);
        // The swap comes before the phase is changed. A journal that said "commit" with the
        // folders not yet moved would send recovery forward over libraries in the wrong places.
        sync::takeover_swap(j);
        j.phase = "commit";
        sync::journal_write(w.place.journal(), j);
        c.stop(w, j);
        EXPECT_EQ(sync::takeover_recover(w.place, w.devices, w.store), "forward");
        w.expect_taken_over();
        EXPECT_EQ(sync::takeover_recover(w.place, w.devices, w.store), "");
    }
}

TEST(Takeover, AnUndoNeverTouchesACommittedRun) {
    World w;
    w.begin();
    w.build_staging();
    auto j = journal_on_disk(w);
    sync::takeover_swap(j);
    j.phase = "commit";
    sync::journal_write(w.place.journal(), j);
    vault::Vault vault;
    // False although a journal exists: from phase "commit" on the run can only be finished, so the
    // rollback leaves the folders and the journal to `takeover_recover`.
    EXPECT_FALSE(sync::takeover_rollback(w.place, vault, w.db, w.store, w.join));
    EXPECT_EQ(sync::vault_marker_read(w.from()), "z2");
    EXPECT_TRUE(fs::exists(w.place.journal()));
}

TEST(Takeover, RollbackUndoesARunAndForgetsTheKeys) {
    World w;
    w.begin();
    w.build_staging();
    w.open_db();
    vault::Vault vault;
    w.keys_held(vault);
    // The answer is true here because a journal in phase "build" was found and undone; the second
    // call, with that journal gone, answers false and changes nothing.
    EXPECT_TRUE(sync::takeover_rollback(w.place, vault, w.db, w.store, w.join));
    w.expect_as_before();
    EXPECT_FALSE(vault.holds_key());
    EXPECT_FALSE(w.db.is_open());
    EXPECT_FALSE(w.join.join.has_value());
    // Without a journal there is nothing to undo.
    EXPECT_FALSE(sync::takeover_rollback(w.place, vault, w.db, w.store, w.join));
    w.expect_as_before();
}

TEST(Takeover, RollbackPutsTheSessionBackIntoTheLibraryLeft) {
    World w;
    core::Key home{};
    home.fill(9);
    // Used once to create x's database and once to read it back. The key goes into the vault
    // first, because the database is opened with that vault.
    const auto open_home = [&](db::Db& db, vault::Vault& v) {
        v.install(home);
        db.swap(db::open_database(w.from() + "/ovik.db", v, [] {}));
    };
    {
        fs::remove(w.from() + "/ovik.db");
        vault::Vault v;
        db::Db db;
        // The inner scope closes the database before begin, so no connection of the test is left
        // on the file while the rollback opens it.
        open_home(db, v);  // x's library as a real database
    }
    w.begin();
    w.build_staging();
    account::Stored session;
    session.account = {{"id", "acc-1"}};
    session.refresh = "refresh-token";
    session.via = "password";
    w.join.join = account::LobbyJoin{};
    w.join.join->session = session;
    w.join.join->home_key = home;
    // Left empty on purpose: begin already closed x's library, so the key for writing the session
    // back has to come from `home_key` in the join, not from the vault.
    vault::Vault vault;
    EXPECT_TRUE(sync::takeover_rollback(w.place, vault, w.db, w.store, w.join));
    EXPECT_FALSE(w.join.join.has_value());

    vault::Vault v;
    db::Db db;
    open_home(db, v);
    const auto back = account::session_load(v, db);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->refresh, "refresh-token");
    EXPECT_EQ(back->account, session.account);
}

TEST(Takeover, RenameRetryRefusesATargetInTheWayAndReportsTheLastFailure) {
    TempFolder dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    // The target is an empty folder, which a plain POSIX rename would silently replace. The
    // refusal therefore has to come from a check before the rename, and the source must still be
    // there afterwards.
    EXPECT_EQ(error_of([&] { sync::rename_retry(dir / "a", dir / "b"); }), dir / "b" + " is in the way");
    EXPECT_TRUE(fs::exists(dir / "a"));
    // A source that does not exist fails on each try, so the retries run out and the system's own
    // reason ends up in the brackets. The pause of one millisecond keeps the test quick.
    EXPECT_EQ(error_of([&] { sync::rename_retry(dir / "gone", dir / "c", {3, std::chrono::milliseconds(1)}); }),
              "A file of this library is still in use, so it was not moved (No such file or directory).");
    sync::rename_retry(dir / "a", dir / "c");
    EXPECT_TRUE(fs::exists(dir / "c"));
    EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(Takeover, ALeftoverMergeCopyGoesOnlyWhenNoJournalNamesIt) {
    World w;
    put(w.place.merge_file(), "plaintext archive");
    put(w.place.merge_partial(), "part");
    // The journal is an empty object that names no file, and still its mere presence keeps both
    // copies; they go once it is deleted.
    put(w.place.journal(), "{}");
    sync::merge_copy_leftover_remove(w.place);
    EXPECT_TRUE(fs::exists(w.place.merge_file()));
    fs::remove(w.place.journal());
    sync::merge_copy_leftover_remove(w.place);
    EXPECT_FALSE(fs::exists(w.place.merge_file()));
    EXPECT_FALSE(fs::exists(w.place.merge_partial()));
}
