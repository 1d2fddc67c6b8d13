#pragma once
// The one running backup, restore, vault switch or move between vaults: each claims the slot
// for its whole run, so none of them overlaps another. Sync's own applies (a live session's
// batch, a notes round's generation) claim the same slot for each write, marked as theirs, so
// a round can wait out a live session's batch instead of taking it for a backup.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace ovik::library {

class BackupJob {
public:
    static constexpr std::string_view state_key = "job";
    // How long a sync apply waits for another sync apply to let go of the slot.
    static constexpr std::chrono::milliseconds sync_wait{60'000};

    // Holds the slot until it goes out of scope, whatever the outcome.
    class Claim {
    public:
        explicit Claim(BackupJob& job) : job_(&job) {}
        Claim(Claim&& other) noexcept : job_(other.job_) { other.job_ = nullptr; }
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim() {
            if (job_) job_->release();
        }

    private:
        BackupJob* job_;
    };

    // Claims the slot and clears the cancel flag, or fails with
    // "A backup or restore is already running.".
    Claim take() {
        if (!claim_as(Holder::Job)) throw Error(kBusyText);
        return Claim(*this);
    }
    // The same for one write of sync's own; none while anything holds the slot.
    std::optional<Claim> try_take_sync() {
        if (!claim_as(Holder::Sync)) return std::nullopt;
        return Claim(*this);
    }
    // Waits up to `limit` while other sync writes hold the slot, then claims it as try_take_sync
    // does. While a backup, restore, switch or move holds it, fails at once with the sentence of
    // `take`; none when the wait ran out with sync still holding it.
    std::optional<Claim> take_sync_within(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(wait_mu_);
        for (;;) {
            if (auto claim = try_take_sync()) return claim;
            if (holder_.load() == Holder::Job) throw Error(kBusyText);
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            wake_.wait_until(lock, deadline);
        }
    }
    // Waits while sync writes hold the slot, up to `deadline`: whether none holds it at the end
    // (the slot free, or a backup's). Claims nothing.
    bool sync_writes_gone_by(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(wait_mu_);
        for (;;) {
            if (holder_.load() != Holder::Sync) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            wake_.wait_until(lock, deadline);
        }
    }
    bool busy() const { return holder_.load() != Holder::None; }
    void cancel() { cancel_.store(true); }
    bool cancelled() const { return cancel_.load(); }
    // What a running job's workers read between items.
    const std::atomic<bool>& cancel_flag() const { return cancel_; }

private:
    static constexpr const char* kBusyText = "A backup or restore is already running.";
    enum class Holder : std::uint8_t { None, Job, Sync };

    bool claim_as(Holder who) {
        Holder free = Holder::None;
        if (!holder_.compare_exchange_strong(free, who)) return false;
        cancel_.store(false);
        return true;
    }
    void release() {
        holder_.store(Holder::None);
        // Taken once, so a waiter between its look and its wait cannot miss the wake.
        { std::lock_guard hold(wait_mu_); }
        wake_.notify_all();
    }

    std::atomic<Holder> holder_{Holder::None};
    std::atomic<bool> cancel_{false};
    std::mutex wait_mu_;
    std::condition_variable wake_;
};

// The names other parts of the program use for the claim.
inline BackupJob::Claim job_take(BackupJob& job) { return job.take(); }

}  // namespace ovik::library
