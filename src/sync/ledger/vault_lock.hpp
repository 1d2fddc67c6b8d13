#pragma once
// The per-vault lock that keeps a save and another device's changes apart. A save holds it
// shared from the moment its guard is built until the guard finishes; recording a save and
// applying another device's entries hold it exclusively, so an apply never lands between a
// save's write and its recording (the apply scans its items first and so sees the save), and
// a save started during an apply waits for it. Lock order: this lock, the writers' locks, Db.
// Scans of one vault also run one at a time, under `scans()`, taken after this lock.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace ovik::sync {

class VaultSyncLock {
public:
    // What one thread holds of one lock, given back on destruction. A thread that already holds
    // the lock does not take it again: a save nested in a save shares the outer hold, a save made
    // by an apply's own writes holds nothing (`inert()`: the apply records those itself), and an
    // exclusive hold asked for under the thread's own shared hold rests on that hold.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();
        // Held under this thread's exclusive hold: nothing of this save is to be recorded.
        bool inert() const { return inert_; }

    private:
        friend class VaultSyncLock;
        enum class Mode { None, Shared, Exclusive };
        Hold(VaultSyncLock* lock, Mode mode, bool inert) : lock_(lock), mode_(mode), inert_(inert) {}
        void release() noexcept;
        VaultSyncLock* lock_ = nullptr;
        Mode mode_ = Mode::None;
        bool inert_ = false;
    };

    // A save's hold, from its guard's begin to its finish.
    Hold shared();
    // Recording a save, applying entries.
    Hold exclusive();
    // Taken by every scan of the vault, after the hold above.
    std::mutex& scans() { return scans_; }

    // Where the database stood when every change of a kind was last known recorded: the
    // connection and its count of rows changed so far. An apply whose database has not moved
    // since needs to scan only its own items. Read and set under the exclusive hold.
    struct RecordedMark {
        const void* conn = nullptr;
        std::int64_t changes = -1;
        bool operator==(const RecordedMark&) const = default;
    };
    std::map<std::string, RecordedMark, std::less<>>& recorded_marks() { return recorded_; }

private:
    struct ThreadHolds {
        int shared = 0;
        int exclusive = 0;
    };
    ThreadHolds& holds_here();

    std::shared_mutex edits_;
    std::mutex scans_;
    std::map<std::string, RecordedMark, std::less<>> recorded_;
};

// The locks of every vault of this run, by the vault's data folder text; one lives as long as
// the set (a handful of vaults a run).
class VaultSyncLocks {
public:
    static constexpr std::string_view state_key = "sync_vault_locks";
    VaultSyncLock& of(std::string_view vault_folder);

private:
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<VaultSyncLock>, std::less<>> locks_;
};

}  // namespace ovik::sync
