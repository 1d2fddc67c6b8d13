#pragma once
// What every backup and restore job shares: the progress record and its throttled emission,
// the context a worker is handed, the reporter that keeps the interrupted-job marker and the
// debug log lines, and the clean-up after a job the program did not finish.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "ipc/event_sink.hpp"
#include "library/backup_job.hpp"
#include "vault/vault.hpp"

namespace ovik::backup {

struct Progress;
using ProgressCallback = std::function<void(const Progress&)>;

struct JobContext {
    std::string data_dir;
    std::string images_dir;
    db::Db& db;
    vault::Vault& vault;
    const std::atomic<bool>& cancel;
    ProgressCallback on_progress;
};

struct Progress {
    std::string op;
    std::string stage;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t bytes = 0;
    const JobContext* ctx = nullptr;
    std::chrono::steady_clock::time_point last_emit{};
    // Injectable for tests; the steady clock otherwise.
    std::function<std::chrono::steady_clock::time_point()> now;

    nlohmann::ordered_json to_json() const;
};

// The user's Cancel, seen between two steps of a job.
class BackupCancelled : public Error {
public:
    BackupCancelled() : Error("backup_cancelled") {}
};

void progress_stage(Progress& p, std::string stage, std::uint64_t total);
// Fails with "backup_cancelled" when the cancel flag is set, whether or not it emitted.
void progress_tick(Progress& p, std::uint64_t bytes);
void cancel_check(const JobContext& ctx);

inline constexpr const char* kMarkerName = "backup-running.json";
inline constexpr const char* kStagingName = ".restore-staging";

class JobReporter {
public:
    // Writes the marker (stage "starting") and the "started: {first_line}" entry.
    JobReporter(ipc::EventSink* events, std::string op, const std::string& data_dir, std::optional<std::string> tmp,
                const std::string& first_line);
    // The progress callback of a user's job; never fails.
    void emit(const Progress& p);
    // The closing line, then the marker goes: finished with `summary`, or cancelled or failed
    // with `failure`.
    void finish(const std::string& summary);
    void finish(const std::exception& failure);
    // A job that fails while still preparing: the marker goes without a line (and finish then
    // sends none).
    void drop_marker();
    void set_tmp(std::optional<std::string> tmp);
    void debug_entry(const std::string& kind, const std::string& detail);

private:
    void marker_write(const Progress& p);
    void close(const std::optional<std::string>& failure, const std::string& summary, bool cancelled);

    ipc::EventSink* events_;
    std::string op_;
    std::string marker_;
    std::optional<std::string> tmp_;
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    Progress last_;
    std::chrono::steady_clock::time_point last_marker_;
    bool dropped_ = false;
};

// The interrupted job's marker (null when none, when unreadable or while a job runs), after
// removing its ".partial" file, the restore staging folder (through its journal's recovery)
// and the marker.
nlohmann::json backup_unfinished(library::BackupJob& job, db::DataRoot& root, db::Db& db);

// A sync write that found the slot still with sync's own writes when its wait ran out: it is
// left to a later round, and nobody is told (no backup or restore runs).
class ApplyPutOff : public Error {
public:
    ApplyPutOff() : Error("the write waits for a later round") {}
};

// Runs `op` holding the slot as one of sync's writes, when the open vault is still
// `expected_dir`. Another sync write holding the slot is waited for up to `wait` (ApplyPutOff
// after that); a backup, restore, switch or move fails it at once.
template <class F>
auto backup_job_guard(library::BackupJob& job, db::DataRoot& root, const std::string& expected_dir,
                      std::chrono::milliseconds wait, F&& op) {
    auto claim = job.take_sync_within(wait);
    if (!claim) throw ApplyPutOff();
    if (root.get() != expected_dir) throw VaultChanged("The open vault changed, so sync stopped.");
    return op();
}

}  // namespace ovik::backup
