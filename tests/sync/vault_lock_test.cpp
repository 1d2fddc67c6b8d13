// The per-vault sync lock: saves share it, a recording or an apply holds it alone, and holds
// nested on one thread never wait for themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sync/ledger/vault_lock.hpp"

using namespace ovik;

TEST(VaultSyncLock, AnApplyWaitsForSavesAndASaveWaitsForAnApply) {
    sync::VaultSyncLocks locks;
    auto& lock = locks.of("/lib/a");
    EXPECT_EQ(&lock, &locks.of("/lib/a"));
    EXPECT_NE(&lock, &locks.of("/lib/b"));

    std::atomic<bool> applied{false};
    std::thread apply;
    {
        auto save = lock.shared();
        apply = std::thread([&] {
            auto hold = lock.exclusive();
            applied = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(applied);  // the save is not recorded yet
    }
    apply.join();
    EXPECT_TRUE(applied);

    std::atomic<bool> saved{false};
    std::thread save;
    {
        auto hold = lock.exclusive();
        save = std::thread([&] {
            auto s = lock.shared();
            saved = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(saved);
    }
    save.join();
    EXPECT_TRUE(saved);
}

TEST(VaultSyncLock, NestedHoldsOnOneThreadRestOnTheOuterOne) {
    sync::VaultSyncLock lock;
    {
        auto outer = lock.shared();
        auto inner = lock.shared();
        auto recording = lock.exclusive();  // a nested save recorded while the outer one is open
        EXPECT_FALSE(recording.inert());
    }
    {
        auto apply = lock.exclusive();
        auto write = lock.shared();  // the apply's own write
        EXPECT_TRUE(write.inert());
        auto scan = lock.exclusive();
        EXPECT_FALSE(scan.inert());
    }
    // All given back: another thread takes it alone at once.
    std::thread([&] { auto hold = lock.exclusive(); }).join();
}
