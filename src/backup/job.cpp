/*
 * Carries a job's progress to its listener and to a marker file on disk, and clears up after a job
 * that never removed its marker. Workers report through progress_stage and progress_tick, which
 * hand the shared record to the context's callback; JobReporter::emit is the receiving end,
 * passing it to the page, logging and refreshing the marker. Closing the reporter logs the outcome
 * and deletes the marker. A marker found while no job runs is therefore taken as an interrupted
 * job by backup_unfinished.
 */
#include "backup/job.hpp"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "backup/staging.hpp"
#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "core/json_strict.hpp"

namespace ovik::backup {
namespace {

using Clock = std::chrono::steady_clock;

// A system clock set before 1970 would give a negative count, which is reported as 0.
std::int64_t wall_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : ms;
}

Clock::time_point now_of(const Progress& p) { return p.now ? p.now() : Clock::now(); }

void emit_now(Progress& p) {
    if (p.ctx && p.ctx->on_progress) p.ctx->on_progress(p);
    // The time is noted even when there is no callback, since progress_tick measures its pause
    // from here.
    p.last_emit = now_of(p);
}

}  // namespace

nlohmann::ordered_json Progress::to_json() const {
    return {{"op", op}, {"stage", stage}, {"done", done}, {"total", total}, {"bytes", bytes}};
}

// A new stage is sent at once, whatever the throttle says. `bytes` is not reset: it runs on
// through all stages of the job.
void progress_stage(Progress& p, std::string stage, std::uint64_t total) {
    p.stage = std::move(stage);
    p.total = total;
    p.done = 0;
    emit_now(p);
}

// Sends at most about ten records a second, plus the one that completes the stage. With ticks 30
// ms apart, those at 30, 60 and 90 ms stay silent and the one at 120 ms is sent. Cancel is looked
// at last, so the finished item is already counted when the exception leaves.
void progress_tick(Progress& p, std::uint64_t bytes) {
    p.done += 1;
    p.bytes += bytes;
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now_of(p) - p.last_emit);
    if (p.done == p.total || since.count() >= 100) emit_now(p);
    if (p.ctx && p.ctx->cancel.load()) throw BackupCancelled();
}

void cancel_check(const JobContext& ctx) {
    if (ctx.cancel.load()) throw BackupCancelled();
}

JobReporter::JobReporter(ipc::EventSink* events, std::string op, const std::string& data_dir,
                         std::optional<std::string> tmp, const std::string& first_line)
    : events_(events),
      op_(std::move(op)),
      marker_((std::filesystem::path(data_dir) / kMarkerName).string()),
      tmp_(std::move(tmp)),
      start_(Clock::now()),
      last_marker_(start_) {
    last_.op = op_;
    last_.stage = "starting";
    {
        std::lock_guard lock(mutex_);
        marker_write(last_);
    }
    debug_entry("info", "started: " + first_line);
}

// The marker is rewritten at once, not at the next progress step, so that a job cut short right
// after this call still names its temporary file.
void JobReporter::set_tmp(std::optional<std::string> tmp) {
    std::lock_guard lock(mutex_);
    tmp_ = std::move(tmp);
    marker_write(last_);
}

// Callers hold `mutex_`, as `tmp_` and the marker file are shared with set_tmp and emit.
void JobReporter::marker_write(const Progress& p) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    // The start is worked out as wall time now minus steady time elapsed: at 1,000,000 ms with
    // 4,000 ms elapsed it is 996,000. A wall clock changed during the job therefore shifts the
    // value in the next marker.
    std::int64_t started = wall_ms() - elapsed;
    if (started < 0) started = 0;
    // Keys in alphabetical order, as the marker's readers expect.
    nlohmann::json m = {{"done", p.done},   {"op", op_},         {"stage", p.stage},
                        {"started", started}, {"tmp", nullptr}, {"total", p.total}};
    if (tmp_) m["tmp"] = *tmp_;
    try {
        core::write_atomic(marker_, m.dump(), 0600);
    } catch (const std::exception&) {
        // A marker that cannot be written never fails the job.
    }
}

// Takes no lock itself, because emit calls it while holding `mutex_`, which is not recursive.
void JobReporter::debug_entry(const std::string& kind, const std::string& detail) {
    if (!events_) return;
    try {
        events_->emit("ovik:debug-entry",
                      {{"t", wall_ms()},
                       {"kind", kind},
                       {"label", op_ == "export" ? "full backup" : "full backup restore"},
                       {"detail", detail}});
    } catch (const std::exception&) {
        // The page is gone.
    }
}

// The page gets each record passed in, while the log and the marker change only on a new stage or
// after 10 seconds, which keeps disk writes rare. The page event goes out before the lock is
// taken.
void JobReporter::emit(const Progress& p) {
    try {
        if (events_) events_->emit("backup-progress", p.to_json());
    } catch (const std::exception&) {
        // The page is gone.
    }
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (p.stage != last_.stage) {
        debug_entry("info", fmt::format("{}: {} items", p.stage, p.total));
        marker_write(p);
        last_marker_ = now;
    } else if (std::chrono::duration_cast<std::chrono::seconds>(now - last_marker_).count() >= 10) {
        debug_entry("info", fmt::format("{}: {} of {}, {:.0f} MB so far", p.stage, p.done, p.total,
                                        static_cast<double>(p.bytes) / 1e6));
        marker_write(p);
        last_marker_ = now;
    }
    // Kept up to date even when the marker was not rewritten: close names this position in its
    // line, and set_tmp writes it. `op` stays as the constructor set it.
    last_.stage = p.stage;
    last_.done = p.done;
    last_.total = p.total;
    last_.bytes = p.bytes;
}

void JobReporter::finish(const std::string& summary) { close(std::nullopt, summary, false); }

// The exception's dynamic type decides between "cancelled" and "failed", so it has to arrive by
// reference; a copy made as std::exception would lose the type.
void JobReporter::finish(const std::exception& failure) {
    close(std::string(failure.what()), "", dynamic_cast<const BackupCancelled*>(&failure) != nullptr);
}

void JobReporter::close(const std::optional<std::string>& failure, const std::string& summary, bool cancelled) {
    // Once the marker is dropped the job counts as closed, so a second finish neither logs nor
    // removes anything.
    if (dropped_) return;
    const double secs = std::chrono::duration<double>(Clock::now() - start_).count();
    Progress last;
    {
        // A copy is taken under the lock, so the log calls below run without holding it.
        std::lock_guard lock(mutex_);
        last = last_;
    }
    if (!failure) {
        debug_entry("info", fmt::format("finished in {:.0f} s: {}", secs, summary));
    } else if (cancelled) {
        debug_entry("info", fmt::format("cancelled during {} ({} of {}) after {:.0f} s", last.stage, last.done,
                                        last.total, secs));
    } else {
        debug_entry("error", fmt::format("failed during {} ({} of {}) after {:.0f} s: {}", last.stage, last.done,
                                         last.total, secs, *failure));
    }
    drop_marker();
}

void JobReporter::drop_marker() {
    dropped_ = true;
    std::error_code ec;
    std::filesystem::remove(marker_, ec);
}

// Returns early, removing nothing, while a job is running, since the marker and folders then
// belong to that job. A marker that opens but is not valid JSON still leads to the full clean-up;
// only the returned value is null.
nlohmann::json backup_unfinished(library::BackupJob& job, db::DataRoot& root, db::Db& db) {
    if (job.busy()) return nullptr;
    const std::filesystem::path dir = db::data_root_get(root);
    const auto marker = dir / kMarkerName;
    std::ifstream in(marker, std::ios::binary);
    if (!in) return nullptr;
    std::string text{std::istreambuf_iterator<char>(in), {}};
    if (in.bad()) return nullptr;
    in.close();
    nlohmann::json value = core::json_read_strict_or_discarded(text, core::JsonRepeats::LaterWins);
    if (value.is_discarded()) value = nullptr;
    std::error_code ec;
    if (value.is_object()) {
        const auto tmp = value.find("tmp");
        if (tmp != value.end() && tmp->is_string()) {
            const std::string& t = tmp->get_ref<const std::string&>();
            // Only a path ending in ".partial" is deleted, so a marker naming another file cannot
            // cost the user that file.
            if (t.size() >= 8 && t.ends_with(".partial")) std::filesystem::remove(t, ec);
        }
    }
    restore_staging_remove(db, dir.string());
    std::filesystem::remove_all(dir / ".backup-export", ec);
    // The marker goes last: if the clean-up itself is cut short, the next call still finds it and
    // starts over.
    std::filesystem::remove(marker, ec);
    return value;
}

}  // namespace ovik::backup
