// The open-time card passes and the background index backfill.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "db/db.hpp"
#include "db/vault_db_support.hpp"
#include "library/backfill.hpp"
#include "library/open.hpp"

using namespace ovik;
using namespace ovik::test;
using Json = nlohmann::json;

namespace {

// A card document with a usable value for each background column. The link id is in upper case so
// that lower-casing shows in the result, and one emotion asset plus one generator give the extras
// text "art,gens".
Json card_doc(const std::string& name) {
    return Json{{"id", name},
                {"ovik_id", "0A1B2C3D-0000-4000-8000-00000000ABCD"},
                {"ovik_version", {{"id", 7}, {"number", 2}}},
                {"org", {{"notes", "my notes"}, {"tags", {"t1"}}}},
                {"data",
                 {{"name", name},
                  {"description", "desc " + name},
                  {"personality", {{"core", "brave"}}},
                  {"scenario", "a tavern"},
                  {"metadata", {{"features", {{"persona", 1}}}}},
                  {"assets", {{{"type", "emotion"}}}},
                  {"generators", Json::array({1})}}}};
}

// A vault folder with an opened database and a record of the events the passes emit. db is
// declared after v, so it is opened with a ready vault and destroyed before it.
struct Library {
    VaultFolder v;
    db::Db db;
    std::vector<std::pair<std::string, Json>> events;
    // The passes may emit from a pool thread while the test thread reads the list.
    std::mutex events_mutex;

    Library() { db.swap(library::open_database(v.db_path(), v.vault, [] {})); }

    // Without a document the row points at a file that was never written, which stands for a
    // vanished card. The background columns are not in the INSERT and stay NULL, the state the
    // passes look for.
    std::string add_card(const std::string& id, const std::optional<Json>& doc, const std::string& filled_sql = "") {
        const std::string path = v.dir / (id + ".card");
        if (doc) write_sealed(v.vault, path, *doc);
        auto conn = db.lock();
        auto stmt = conn->prepare("INSERT INTO cards (id, name, blob_path, created_at, updated_at) VALUES (?1, ?1, ?2, 1, 1)");
        stmt.bind_all(id, path).run();
        // filled_sql must be an UPDATE without its own WHERE, since the clause for this card is
        // appended here.
        if (!filled_sql.empty()) conn->exec(filled_sql + " WHERE id='" + id + "'");
        return path;
    }
    void add_chat(const std::string& id, const std::string& card, const Json& doc) {
        const std::string path = v.dir / (id + ".vode");
        write_sealed(v.vault, path, doc);
        auto conn = db.lock();
        auto stmt = conn->prepare("INSERT INTO chats (id, card_id, blob_path, created_at, updated_at) VALUES (?1, ?2, ?3, 1, 1)");
        stmt.bind_all(id, card, path).run();
    }
    library::BackfillContext context() {
        // The callback captures this, so the Library must outlive any run started with the
        // context.
        return {db, v.vault, [this](const std::string& e, const Json& p) {
                    std::lock_guard lock(events_mutex);
                    events.emplace_back(e, p);
                }};
    }
    int reindexed() {
        std::lock_guard lock(events_mutex);
        int n = 0;
        // Each comparison adds 0 or 1. Name and payload must both match, so an event with another
        // payload is not counted.
        for (auto& e : events) n += e.first == "ovik:cards-reindexed" && e.second == Json{{"from", "db"}};
        return n;
    }
    // Gives nullopt both for no row and for a NULL value, so a misspelt id looks like an unfilled
    // column. Numbers come back as text, for example "120" for a count.
    std::optional<std::string> text(const std::string& sql) {
        auto conn = db.lock();
        auto stmt = conn->prepare(sql);
        if (!stmt.step()) return std::nullopt;
        return stmt.get_text_opt(0);
    }
};

// Every background column filled, so a test leaves NULL only what it means to.
const char* kAllFilled =
    "UPDATE cards SET features='{}', ovik_indexed=1, char_name='', notes='', extras='', "
    "description='', personality='', scenario='', search_text=''";

// Counts the COMMITs a connection runs (each batch of a background pass is one transaction).
int commits_traced = 0;
// SQLite calls this as each statement starts; for SQLITE_TRACE_STMT the third argument is the
// prepared statement. It is a plain function pointer without captures, hence the global counter.
int trace_commit(unsigned, void*, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    // The text must be exactly COMMIT. Single statements that commit on their own do not count.
    if (sql && std::string_view(sql) == "COMMIT") ++commits_traced;
    return 0;
}

}  // namespace

TEST(OpenTimeFill, DescriptionsAndSearchTextFromEachDocument) {
    Library lib;
    Json plain_personality = card_doc("Kai");
    plain_personality["data"]["personality"] = "grumpy";
    // c2 still has its ordinary description, "desc Kai", so the expected "general" shows that
    // general_description wins over it.
    plain_personality["data"]["general_description"] = "general";
    lib.add_card("c1", card_doc("Mira"));
    lib.add_card("c2", plain_personality);
    lib.add_card("gone", std::nullopt);  // its file vanished
    Json none = card_doc("Ned");
    none["data"].erase("personality");
    lib.add_card("c3", none);

    {
        // Both passes work on a connection the caller has locked, inside a transaction the caller
        // opened. The braces give the connection back before lib.text asks for it.
        auto conn = lib.db.lock();
        conn->exec("BEGIN");
        library::backfill_descriptions(*conn, lib.v.vault);
        library::backfill_search_text(*conn, lib.v.vault);
        conn->exec("COMMIT");
    }
    // An object personality yields its core text and a string one is taken as it is. A missing one
    // becomes empty text, not NULL.
    EXPECT_EQ(lib.text("SELECT personality FROM cards WHERE id='c1'"), "brave");
    EXPECT_EQ(lib.text("SELECT description FROM cards WHERE id='c1'"), "desc Mira");
    EXPECT_EQ(lib.text("SELECT scenario FROM cards WHERE id='c1'"), "a tavern");
    EXPECT_EQ(lib.text("SELECT personality FROM cards WHERE id='c2'"), "grumpy");
    EXPECT_EQ(lib.text("SELECT description FROM cards WHERE id='c2'"), "general");
    EXPECT_EQ(lib.text("SELECT personality FROM cards WHERE id='c3'"), "");
    // One line each for name, description, personality, scenario, notes and tag, in that order.
    EXPECT_EQ(lib.text("SELECT search_text FROM cards WHERE id='c1'"), "Mira\ndesc Mira\nbrave\na tavern\nmy notes\nt1");
    // Unlike the background passes, which store fallback values for a vanished document, the
    // open-time ones leave its columns NULL.
    EXPECT_EQ(lib.text("SELECT description FROM cards WHERE id='gone'"), std::nullopt);
    EXPECT_EQ(lib.text("SELECT search_text FROM cards WHERE id='gone'"), std::nullopt);
}

TEST(Backfill, FillsEveryColumnAndAnnouncesOnce) {
    Library lib;
    lib.add_card("c1", card_doc("Mira"));
    lib.add_card("gone", std::nullopt);
    Json bad_link = card_doc("Bad");
    // A link id that is no UUID is dropped, so the column stays NULL.
    bad_link["ovik_id"] = "not-a-uuid";
    lib.add_card("c2", bad_link);
    Json no_version = card_doc("Nov");
    // The number is not an integer, which discards the whole version, its valid id 3 included, but
    // keeps the card's link id.
    no_version["ovik_version"] = {{"id", 3}, {"number", 1.5}};
    lib.add_card("c3", no_version);
    // Expected to give the persona "Rook", trimmed, and a group size of 2: the repeated "a" and
    // the empty member do not count.
    lib.add_chat("v1", "c1",
                 Json{{"personaId", "p1"},
                      {"tempPersona", {{"id", "p1"}, {"displayName", "  Rook "}}},
                      {"groupMembers", {"a", "b", "a", ""}}});
    {
        const std::string path = lib.v.dir / "v2.vode";
        // This file exists but cannot be unsealed, and must end like an unusable document: empty
        // persona, group size 0.
        write_file(path, "not sealed");
        auto conn = lib.db.lock();
        conn->exec("INSERT INTO chats (id, card_id, blob_path, created_at, updated_at) VALUES ('v2', 'c1', '" + path + "', 1, 1)");
    }

    library::run_backfills(lib.context());

    EXPECT_EQ(lib.text("SELECT features FROM cards WHERE id='c1'"), "{\"persona\":1}");
    EXPECT_EQ(lib.text("SELECT ovik_id FROM cards WHERE id='c1'"), "0a1b2c3d-0000-4000-8000-00000000abcd");
    // In SQL, joining with NULL gives NULL, so this text also proves that both version columns
    // were set.
    EXPECT_EQ(lib.text("SELECT ovik_version_id || '/' || ovik_version_num FROM cards WHERE id='c1'"), "7/2");
    EXPECT_EQ(lib.text("SELECT char_name FROM cards WHERE id='c1'"), "Mira");
    EXPECT_EQ(lib.text("SELECT notes FROM cards WHERE id='c1'"), "my notes");
    EXPECT_EQ(lib.text("SELECT extras FROM cards WHERE id='c1'"), "art,gens");
    // A vanished document gets the unusable values.
    EXPECT_EQ(lib.text("SELECT features || '|' || char_name || '|' || notes || '|' || extras FROM cards WHERE id='gone'"),
              "{}|||");
    // A separate marker says the card was looked at, because a NULL ovik_id is also a valid final
    // result and could not tell done from pending.
    EXPECT_EQ(lib.text("SELECT ovik_indexed FROM cards WHERE id='gone'"), "1");
    EXPECT_EQ(lib.text("SELECT ovik_id FROM cards WHERE id='gone'"), std::nullopt);
    EXPECT_EQ(lib.text("SELECT ovik_id FROM cards WHERE id='c2'"), std::nullopt);
    EXPECT_EQ(lib.text("SELECT ovik_id FROM cards WHERE id='c3'"), "0a1b2c3d-0000-4000-8000-00000000abcd");
    EXPECT_EQ(lib.text("SELECT ovik_version_id FROM cards WHERE id='c3'"), std::nullopt);
    EXPECT_EQ(lib.text("SELECT temp_persona FROM chats WHERE id='v1'"), "Rook");
    // typeof is joined in to prove the size was stored as an integer; the text '2' would give
    // "text2".
    EXPECT_EQ(lib.text("SELECT typeof(group_size) || group_size FROM chats WHERE id='v1'"), "integer2");
    EXPECT_EQ(lib.text("SELECT temp_persona || '|' || group_size FROM chats WHERE id='v2'"), "|0");
    EXPECT_EQ(lib.reindexed(), 1);

    // Nothing left to do: no event the second time.
    library::run_backfills(lib.context());
    EXPECT_EQ(lib.reindexed(), 1);
}

TEST(Backfill, BatchesOfFiftyEachItsOwnTransaction) {
    Library lib;
    // The other columns are filled, so the extras pass is the only one with work and its commits
    // are the only ones expected.
    for (int i = 0; i < 120; ++i) lib.add_card(fmt::format("c{:03}", i), card_doc("x"), kAllFilled);
    lib.db.lock()->exec("UPDATE cards SET extras = NULL");
    // The counter is global and would carry over when the test is repeated in one process.
    commits_traced = 0;
    sqlite3_trace_v2(lib.db.lock()->handle(), SQLITE_TRACE_STMT, trace_commit, nullptr);

    library::run_backfills(lib.context());
    // Exactly three also means that passes with nothing to fill open no transaction.
    EXPECT_EQ(commits_traced, 3);  // 50, 50 and 20 rows
    EXPECT_EQ(lib.text("SELECT COUNT(*) FROM cards WHERE extras = 'art,gens'"), "120");
    EXPECT_EQ(lib.reindexed(), 1);
}

TEST(Backfill, PassThatCannotWriteEndsInsteadOfLooping) {
    Library lib;
    for (int i = 0; i < 60; ++i) lib.add_card(fmt::format("c{:03}", i), card_doc("x"), kAllFilled);
    // The reset has to come before the trigger, which would refuse it too. From then on each write
    // to extras fails while reads still work, so the same rows keep coming back as pending.
    lib.db.lock()->exec(
        "UPDATE cards SET extras = NULL;"
        "CREATE TRIGGER refuse BEFORE UPDATE OF extras ON cards BEGIN SELECT RAISE(ABORT, 'read-only'); END;");

    auto ctx = lib.context();
    // Runs on its own thread so that a pass which never ends shows up as a timeout in the wait
    // below.
    auto pass = std::async(std::launch::async,
                           [&] { return library::backfill_column(lib.db, lib.v.vault, "cards", "extras", {[](const Json&) { return "x"; }, ""}); });
    ASSERT_EQ(pass.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the pass kept looping";
    EXPECT_EQ(pass.get(), library::PassEnd::NoProgress);
    EXPECT_EQ(lib.text("SELECT COUNT(*) FROM cards WHERE extras IS NULL"), "60");  // nothing given up as filled
}

TEST(Backfill, LockedVaultStopsThePassesButStillAnnounces) {
    Library lib;
    lib.add_card("c1", card_doc("Mira"));
    lib.v.vault.take_and_wipe();
    auto ctx = lib.context();
    // A locked vault must not be taken for an unreadable document. Otherwise the fallback "{}"
    // would be stored, the column would no longer be NULL, and the real features would not be
    // filled in after an unlock.
    EXPECT_EQ(library::backfill_column(lib.db, lib.v.vault, "cards", "features",
                                  {[](const Json&) { return "x"; }, "{}"}),
              library::PassEnd::Stopped);
    library::run_backfills(ctx);
    EXPECT_EQ(lib.text("SELECT features FROM cards WHERE id='c1'"), std::nullopt);
    EXPECT_EQ(lib.text("SELECT ovik_indexed FROM cards WHERE id='c1'"), std::nullopt);
    EXPECT_EQ(lib.reindexed(), 1);
}

TEST(Backfill, ClosedDatabaseStopsAndTheThreadEnds) {
    Library lib;
    lib.add_card("c1", card_doc("Mira"));
    // Swapping in nothing closes the library. A pass then reports Stopped, and unlike with a
    // locked vault the full run announces nothing.
    lib.db.swap(nullptr);
    EXPECT_EQ(library::backfill_column(lib.db, lib.v.vault, "cards", "features", {[](const Json&) { return "x"; }, "{}"}),
              library::PassEnd::Stopped);
    // The runtime is declared before the Backfills that use it, so it is destroyed after them.
    core::Runtime runtime({.io_threads = 1, .blocking_threads = 2});
    library::Backfills backfills(runtime);
    backfills.start(lib.context());
    backfills.wait();
    EXPECT_EQ(lib.reindexed(), 0);
}

TEST(Backfill, SaveDuringThePassKeepsItsNewerValue) {
    Library lib;
    lib.add_card("c1", card_doc("Mira"), kAllFilled);
    lib.add_card("c2", card_doc("Kai"), kAllFilled);
    lib.db.lock()->exec("UPDATE cards SET notes = NULL");

    // Derivation runs without the lock; a card save lands in that gap.
    auto save_c1 = [&] {
        lib.db.lock()->exec("UPDATE cards SET notes='saved' WHERE id='c1'");
    };
    // The callback saves c1 whichever card it is deriving, so the save lands before the write in
    // any row order. The pass may therefore write only where the column is still NULL. c2, which
    // nobody saves, proves that derived values do arrive.
    EXPECT_EQ(library::backfill_column(lib.db, lib.v.vault, "cards", "notes",
                                  {[&](const Json&) {
                                       save_c1();
                                       return std::string("stale");
                                   },
                                   ""}),
              library::PassEnd::Complete);
    EXPECT_EQ(lib.text("SELECT notes FROM cards WHERE id='c1'"), "saved");
    EXPECT_EQ(lib.text("SELECT notes FROM cards WHERE id='c2'"), "stale");
}

// The background work runs on the runtime's blocking pool: wait() sees it through, and work
// queued once the runtime has stopped (a db_init racing the program's close) is skipped, so
// the shutdown's wait never hangs on it.
TEST(Backfill, RunsOnTheBlockingPoolAndIsSkippedOnceTheRuntimeStops) {
    Library lib;
    lib.add_card("c1", card_doc("Mira"));
    core::Runtime runtime({.io_threads = 1, .blocking_threads = 2});
    library::Backfills backfills(runtime);
    backfills.start(lib.context());
    backfills.wait();
    EXPECT_EQ(lib.text("SELECT char_name FROM cards WHERE id='c1'"), "Mira");
    EXPECT_EQ(lib.reindexed(), 1);

    lib.add_card("c2", card_doc("Kai"));
    // c2 is added before the shutdown and is pending, so its NULL below comes from the skipped
    // work and not from a lack of work.
    runtime.shutdown();
    backfills.start(lib.context());
    backfills.wait();
    EXPECT_EQ(lib.text("SELECT char_name FROM cards WHERE id='c2'"), std::nullopt);
    EXPECT_EQ(lib.reindexed(), 1);
}

// What follows the passes (the sync catch-up) runs once they ended, and wait() waits for it.
TEST(Backfill, TheAfterHooksRunOnceThePassesEnded) {
    Library lib;
    lib.add_card("c1", card_doc("Mira"));
    core::Runtime runtime({.io_threads = 1, .blocking_threads = 2});
    library::Backfills backfills(runtime);
    // Stays -1 if the hook never ran. A 0 would mean it ran before the announcement, and 1 is the
    // wanted order.
    std::atomic<int> seen{-1};
    backfills.after_passes().add([&] {
        // Holds the hook back long enough that a wait() returning early would be seen as -1.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen = lib.reindexed();
    });
    backfills.start(lib.context());
    backfills.wait();
    EXPECT_EQ(seen, 1);
}
