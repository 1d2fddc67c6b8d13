#include "sync/ledger/vault_lock.hpp"

#include <unordered_map>

namespace ovik::sync {

namespace {

// What this thread holds of each lock: the lock types of the standard library are not
// recursive, and a save nests in another save (a card and its art) or in an apply.
template <class Holds>
std::unordered_map<const void*, Holds>& vault_lock_thread_table() {
    thread_local std::unordered_map<const void*, Holds> table;
    return table;
}

}  // namespace

VaultSyncLock::ThreadHolds& VaultSyncLock::holds_here() { return vault_lock_thread_table<ThreadHolds>()[this]; }

VaultSyncLock::Hold VaultSyncLock::shared() {
    auto& here = holds_here();
    if (here.exclusive > 0) return Hold(nullptr, Hold::Mode::None, true);
    if (here.shared == 0) edits_.lock_shared();
    ++here.shared;
    return Hold(this, Hold::Mode::Shared, false);
}

VaultSyncLock::Hold VaultSyncLock::exclusive() {
    auto& here = holds_here();
    if (here.shared > 0) {
        // Upgrading would wait for this thread's own hold: rest on it instead. It already keeps
        // every apply and every other recording out of the vault.
        ++here.shared;
        return Hold(this, Hold::Mode::Shared, false);
    }
    if (here.exclusive == 0) edits_.lock();
    ++here.exclusive;
    return Hold(this, Hold::Mode::Exclusive, false);
}

VaultSyncLock::Hold::Hold(Hold&& other) noexcept : lock_(other.lock_), mode_(other.mode_), inert_(other.inert_) {
    other.lock_ = nullptr;
    other.mode_ = Mode::None;
}

VaultSyncLock::Hold& VaultSyncLock::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        release();
        lock_ = other.lock_;
        mode_ = other.mode_;
        inert_ = other.inert_;
        other.lock_ = nullptr;
        other.mode_ = Mode::None;
    }
    return *this;
}

VaultSyncLock::Hold::~Hold() { release(); }

void VaultSyncLock::Hold::release() noexcept {
    if (!lock_ || mode_ == Mode::None) return;
    auto& here = lock_->holds_here();
    if (mode_ == Mode::Shared && --here.shared == 0) lock_->edits_.unlock_shared();
    if (mode_ == Mode::Exclusive && --here.exclusive == 0) lock_->edits_.unlock();
    lock_ = nullptr;
    mode_ = Mode::None;
}

VaultSyncLock& VaultSyncLocks::of(std::string_view vault_folder) {
    std::lock_guard lock(mutex_);
    auto it = locks_.find(vault_folder);
    if (it == locks_.end()) it = locks_.emplace(std::string(vault_folder), std::make_unique<VaultSyncLock>()).first;
    return *it->second;
}

}  // namespace ovik::sync
