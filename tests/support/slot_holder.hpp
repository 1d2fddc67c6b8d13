#pragma once
// Holds a backup slot the way a backup does, or the way one of sync's own writes does, and lets
// go from a thread of its own after a while, or when it goes out of scope, whichever is first.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "library/backup_job.hpp"

namespace ovik::test {

class SlotHolder {
public:
    enum class As { Backup, SyncWrite };

    SlotHolder(library::BackupJob& job, As as, std::chrono::milliseconds held) {
        if (as == As::Backup) claim_.emplace(job.take());
        else if (auto write = job.try_take_sync()) claim_.emplace(std::move(*write));
        if (!claim_) throw std::logic_error("the slot is taken already");
        letting_go_ = std::thread([this, held] {
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, held, [this] { return done_; });
            claim_.reset();
        });
    }
    ~SlotHolder() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        letting_go_.join();
    }
    SlotHolder(const SlotHolder&) = delete;
    SlotHolder& operator=(const SlotHolder&) = delete;

private:
    std::optional<library::BackupJob::Claim> claim_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread letting_go_;
};

}  // namespace ovik::test
