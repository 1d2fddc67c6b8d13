// The progress tick's throttle and cancel, the job slot under a race, and the clean-up of an
// interrupted job.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <functional>
#include <filesystem>
#include <thread>
#include <vector>

#include "backup/job.hpp"
#include "db/vault_db_support.hpp"
#include "support/error_of.hpp"
#include "support/recording_shell.hpp"
#include "support/slot_holder.hpp"
#include "support/temp_folder.hpp"

namespace ovik::backup {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The expected emissions rest on a gap between emissions that the cases place above 50 ms and at
// most 120 ms. With a total of 0, ticks at 1 and 50 ms are silent, the one at 150 ms emits done 3,
// and the one at 160 ms comes 10 ms after it and is silent again.
struct TickCase {
    const char* name;
    // Reaching a total above 0 emits at once, so 3 of 3 is seen at 3 ms. A total of 0 must not
    // count as reached, or the tick at 1 ms would emit.
    std::uint64_t total;
    std::vector<int> tick_at_ms;  // times of the ticks after the stage began
    bool cancel_before_last;
    std::vector<std::uint64_t> emitted_done;  // `done` of every emission, the stage's first included
    bool cancelled;
};

TEST(ProgressTick, ThrottlesAndCancels) {
    const TickCase cases[] = {
        {"three quick ticks emit at the start and at the last", 3, {1, 2, 3}, false, {0, 3}, false},
        {"a total of 0 emits only by time", 0, {1, 50, 150, 160}, false, {0, 3}, false},
        {"a slow tick emits", 5, {120, 130, 260}, false, {0, 1, 3}, false},
        {"cancel fails a silent tick", 10, {1, 2}, true, {0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> cancel{false};
        test::VaultFolder v;
        db::Db db;
        std::vector<std::uint64_t> seen;
        // The context refers to the cancel flag rather than copying it, so setting the flag later
        // in the loop reaches the next tick.
        JobContext ctx{"", "", db, v.vault, cancel, [&](const Progress& p) { seen.push_back(p.done); }};
        Clock::time_point now{};
        Progress p;
        p.op = "export";
        p.ctx = &ctx;
        // The clock reads a local variable, so the test moves time by hand and needs no sleeping.
        p.now = [&] { return now; };
        // Beginning the stage emits done 0 by itself, which is why each expected list starts with
        // 0, and it happens before the clock is moved.
        progress_stage(p, "cards", c.total);
        std::optional<std::string> failure;
        for (std::size_t i = 0; i < c.tick_at_ms.size(); ++i) {
            now = Clock::time_point{} + std::chrono::milliseconds(c.tick_at_ms[i]);
            if (c.cancel_before_last && i + 1 == c.tick_at_ms.size()) cancel = true;
            // Each tick overwrites the result, so what remains is the last tick's. That is enough
            // because the flag is set just before that tick.
            failure = test::thrown_text([&] { progress_tick(p, 10); });
        }
        EXPECT_EQ(seen, c.emitted_done);
        EXPECT_EQ(failure.has_value(), c.cancelled);
        if (failure) {
            EXPECT_EQ(*failure, "backup_cancelled");
        }
        // Bytes are added even by a silent tick and by the one that throws: the cancelled case
        // makes two ticks of 10 and must end at 20.
        EXPECT_EQ(p.bytes, 10 * c.tick_at_ms.size());
    }
}

// The outcome of a race depends on timing, so 200 rounds are run, each with a fresh job.
TEST(JobSlot, ExactlyOneOfTwoRacingTakesWins) {
    for (int round = 0; round < 200; ++round) {
        library::BackupJob job;
        std::atomic<int> wins{0}, refusals{0};
        std::atomic<bool> go{false};
        // Claims are kept outside the threads, so the winner still holds the slot when the loser
        // tries. A claim dropped at the end of its thread could free the slot and let both win.
        // The vector has its two elements from the start, so the threads write to separate places
        // and nothing is reallocated.
        std::vector<std::optional<library::BackupJob::Claim>> claims(2);
        std::vector<std::thread> racers;
        for (int i = 0; i < 2; ++i)
            racers.emplace_back([&, i] {
                // Both threads spin here until the flag is set, so that their takes fall as close
                // together as possible.
                while (!go) {
                }
                try {
                    claims[i].emplace(library::job_take(job));
                    ++wins;
                } catch (const std::exception& e) {
                    EXPECT_STREQ(e.what(), "A backup or restore is already running.");
                    ++refusals;
                }
            });
        go = true;
        for (auto& t : racers) t.join();
        // The threads are joined by now, so the test can stop at the first bad round without
        // leaving one running.
        ASSERT_EQ(wins, 1);
        ASSERT_EQ(refusals, 1);
    }
}

TEST(BackupUnfinished, CleansWhatAnInterruptedJobLeft) {
    struct Case {
        const char* name;
        // TMP and TMP.keep stand for the paths of the partial and the finished file, which are not
        // known until the temp folder exists; fill puts them in.
        std::optional<std::string> marker;  // nothing: no marker file
        bool busy;
        // The partial is removed just when the marker names it. A marker that names the finished
        // x.zcbak must not get that file deleted, and without a marker the partial stays too.
        bool partial_goes;
        bool cleaned;  // staging folder and marker removed
        // The marker's own JSON comes back as the report. It is null when there is no marker, when
        // the marker can't be parsed, and when a job is running.
        nlohmann::json result;
    };
    const std::string partial_name = "x.zcbak.partial";
    const Case cases[] = {
        {"no marker", std::nullopt, false, false, false, nullptr},
        {"not JSON", std::string("{oops"), false, false, true, nullptr},
        {"tmp not a partial", std::string(R"({"op":"export","tmp":"TMP.keep"})"), false, false, true,
         {{"op", "export"}, {"tmp", "TMP.keep"}}},
        {"tmp a partial", std::string(R"({"op":"export","stage":"cards","tmp":"TMP"})"), false, true, true,
         {{"op", "export"}, {"stage", "cards"}, {"tmp", "TMP"}}},
        {"a job runs", std::string(R"({"op":"restore","tmp":null})"), true, false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder dir;
        db::DataRoot root;
        root.set(dir.path());
        library::BackupJob job;
        const std::string partial = dir / partial_name;
        const std::string keep = dir / "x.zcbak";
        test::put_file(partial, "part");
        test::put_file(keep, "keep");
        test::put_file(dir / ".restore-staging/stage.db", "s");
        auto fill = [&](std::string text) {
            for (auto at = text.find("TMP.keep"); at != std::string::npos; at = text.find("TMP.keep"))
                text.replace(at, 8, keep);
            // The quotes are part of the match, so this loop can't hit the start of a longer name
            // such as TMP.keep.
            for (auto at = text.find("\"TMP\""); at != std::string::npos; at = text.find("\"TMP\""))
                text.replace(at, 5, "\"" + partial + "\"");
            return text;
        };
        if (c.marker) test::put_file(dir / kMarkerName, fill(*c.marker));
        std::optional<library::BackupJob::Claim> claim;
        // A held claim makes the marker and the staging folder those of a live job, so the
        // clean-up has to leave them all in place.
        if (c.busy) claim.emplace(job.take());
        db::Db db;
        const nlohmann::json got = backup_unfinished(job, root, db);
        // The expected value goes through text so that fill can put in the same paths as in the
        // marker; a null result becomes the text null and parses back to null.
        EXPECT_EQ(got, nlohmann::json::parse(fill(c.result.dump())));
        EXPECT_EQ(test::exists(partial), !c.partial_goes);
        EXPECT_TRUE(test::exists(keep));
        EXPECT_EQ(test::exists(dir / ".restore-staging"), !c.cleaned);
        // An unreadable marker is removed as well, along with the staging folder, so it is not met
        // again on the next call.
        EXPECT_EQ(test::exists(dir / kMarkerName), c.marker && !c.cleaned);
    }
}

TEST(BackupJobGuard, RunsOnlyInTheVaultItBeganIn) {
    test::TempFolder dir;
    db::DataRoot root;
    root.set(dir.path());
    library::BackupJob job;
    // The body's value is handed back, and 7 rather than 0 shows that the slot was taken while the
    // body ran.
    EXPECT_EQ(backup_job_guard(job, root, dir.path(), 0ms, [&] { return job.busy() ? 7 : 0; }), 7);
    // The folder given is not the data root's current one, so the guard throws instead of
    // returning 1.
    EXPECT_EQ(test::error_of([&] { backup_job_guard(job, root, dir / "other", 0ms, [] { return 1; }); }),
              "The open vault changed, so sync stopped.");
    // Neither the normal return nor the throw may leave the slot taken.
    EXPECT_FALSE(job.busy());
}

// Sync's own writes in the slot are waited for, a backup's claim is not: the sentence is kept
// for a backup or restore that runs.
TEST(BackupJobGuard, WaitsOutSyncsOwnWritesButNotABackup) {
    struct Case {
        const char* what;
        bool backup;                     // the slot is a backup's, else a sync write's
        // The times of 300 ms and 30 s lie far apart, so a slow machine doesn't change which comes
        // first, the release or the end of the wait.
        std::chrono::milliseconds held;  // when the holder lets go
        std::chrono::milliseconds wait;  // how long the guard may wait
        std::optional<std::string> error;
        bool put_off;
    };
    const Case cases[] = {
        {"a sync write lets go in time", false, 300ms, 30s, std::nullopt, false},
        {"a sync write holds on past the wait", false, 30s, 300ms, std::nullopt, true},
        {"a backup runs", true, 30s, 30s, "A backup or restore is already running.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempFolder dir;
        db::DataRoot root;
        root.set(dir.path());
        library::BackupJob job;
        std::optional<test::SlotHolder> holder;
        holder.emplace(job, c.backup ? test::SlotHolder::As::Backup : test::SlotHolder::As::SyncWrite, c.held);
        bool ran = false, put_off = false;
        std::optional<std::string> error;
        const auto start = Clock::now();
        try {
            // The body records whether the slot is taken, so ran is true only if the body was
            // called and the guard held the slot for it.
            backup_job_guard(job, root, dir.path(), c.wait, [&] { ran = job.busy(); });
        } catch (const ApplyPutOff&) {
            // The put-off has its own handler ahead of the general one, so it is told apart by
            // type and leaves error empty.
            put_off = true;
        } catch (const std::exception& e) {
            error = e.what();
        }
        // The time is taken before the holder is dropped, so that ending the holder doesn't count
        // as waiting.
        const auto took = Clock::now() - start;
        // The holder may still have most of its 30 s to go. Dropping it here ends its hold, which
        // the check for a free slot below relies on.
        holder.reset();
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(put_off, c.put_off);
        EXPECT_EQ(ran, !c.error && !c.put_off);
        if (c.backup) {
            EXPECT_LT(took, 10s);  // at once, not after the wait
        }
        if (c.put_off) {
            EXPECT_GE(took, c.wait);
        }
        EXPECT_FALSE(job.busy());
    }
}

TEST(JobReporter, MarkerNamesTheJobAndGoesAtTheEnd) {
    test::TempFolder dir;
    // No shell is given, so the marker has to be written, updated and removed without one. The
    // constructor already writes it, with the stage "starting".
    JobReporter r(nullptr, "export", dir.path(), dir / "a.partial", "writing x");
    const auto marker = nlohmann::json::parse(test::read_file(dir / kMarkerName));
    EXPECT_EQ(marker["op"], "export");
    EXPECT_EQ(marker["stage"], "starting");
    EXPECT_EQ(marker["tmp"], dir / "a.partial");
    // The marker names a path of the user's, and just its owner may read or write it.
    EXPECT_EQ(test::mode_of(dir / kMarkerName) & 0777, 0600u);
    Progress p;
    p.op = "export";
    p.stage = "cards";
    p.total = 4;
    r.emit(p);
    EXPECT_EQ(nlohmann::json::parse(test::read_file(dir / kMarkerName))["stage"], "cards");
    const auto started = nlohmann::json::parse(test::read_file(dir / kMarkerName))["started"].get<std::int64_t>();
    // Emitting rewrites the whole marker, and the start time has to survive that; a difference of
    // up to 5 is allowed.
    EXPECT_NEAR(static_cast<double>(started), static_cast<double>(marker["started"].get<std::int64_t>()), 5.0);
    r.finish("done");
    EXPECT_FALSE(test::exists(dir / kMarkerName));
}

// The closing line tells a cancel from a failure by the failure's type, not its text.
TEST(JobReporter, ClosingLineOfACancelAndOfAFailure) {
    struct Case {
        // The way of ending is a function because finish is overloaded on a cancel, an error and a
        // text. The third case gives a plain Error the cancel's own text and must still be closed
        // as an error.
        std::function<void(JobReporter&)> finish;
        std::string kind;
        std::string detail_start;
    };
    const std::vector<Case> cases{
        {[](JobReporter& r) { r.finish(BackupCancelled()); }, "info", "cancelled during starting (0 of 0)"},
        {[](JobReporter& r) { r.finish(Error("disk full")); }, "error", "failed during starting (0 of 0)"},
        {[](JobReporter& r) { r.finish(Error("backup_cancelled")); }, "error", "failed during starting (0 of 0)"},
        {[](JobReporter& r) { r.finish("3 cards"); }, "info", "finished in"},
    };
    for (const auto& c : cases) {
        test::TempFolder dir;
        test::RecordingShell shell;
        JobReporter r(&shell, "export", dir.path(), std::nullopt, "writing x");
        c.finish(r);
        const auto events = shell.events();
        // Calling back() on an empty list is undefined, so the test stops here if nothing was
        // sent.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().first, "ovik:debug-entry");
        EXPECT_EQ(events.back().second["kind"], c.kind);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. What follows the prefix, such as the time after "finished in", is not compared.
        EXPECT_EQ(events.back().second["detail"].get<std::string>().rfind(c.detail_start, 0), 0u)
            << events.back().second["detail"];
        EXPECT_FALSE(test::exists(dir / kMarkerName));
    }
}

}  // namespace
}  // namespace ovik::backup
