#pragma once
// The one running backup, restore, vault switch or move between vaults: each claims the slot
// for its whole run, so none of them overlaps another.
#include <atomic>
#include <string_view>

#include "core/error.hpp"

namespace ovik::library {

class BackupJob {
public:
    static constexpr std::string_view state_key = "job";

    // Holds the slot until it goes out of scope, whatever the outcome.
    class Claim {
    public:
        explicit Claim(BackupJob& job) : job_(&job) {}
        Claim(Claim&& other) noexcept : job_(other.job_) { other.job_ = nullptr; }
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim() {
            if (job_) job_->busy_.store(false);
        }

    private:
        BackupJob* job_;
    };

    // Claims the slot and clears the cancel flag, or fails with
    // "A backup or restore is already running.".
    Claim take() {
        if (busy_.exchange(true)) throw Error("A backup or restore is already running.");
        cancel_.store(false);
        return Claim(*this);
    }
    bool busy() const { return busy_.load(); }
    void cancel() { cancel_.store(true); }
    bool cancelled() const { return cancel_.load(); }
    // What a running job's workers read between items.
    const std::atomic<bool>& cancel_flag() const { return cancel_; }

private:
    std::atomic<bool> busy_{false};
    std::atomic<bool> cancel_{false};
};

// The names other parts of the program use for the claim.
inline BackupJob::Claim job_take(BackupJob& job) { return job.take(); }

}  // namespace ovik::library
