// The mark a restore leaves for the sync ledger, on a real vault library: only a vault with a
// group key gets one, the key's damage is the failure, and a later mark replaces the first.
#include <gtest/gtest.h>

#include "storage/card_library_fixture.hpp"
#include "storage/settings_store.hpp"
#include "sync/ledger/ledger_mark.hpp"

using namespace ovik;
using ovik::test::CardLibrary;

namespace {

std::optional<std::string> pending(CardLibrary& lib) {
    auto conn = lib.db.lock();
    auto st = conn->prepare("SELECT value FROM sync_state WHERE key='pending_event'");
    if (!st.step()) return std::nullopt;
    return st.get_text(0);
}

std::chrono::system_clock::time_point at_ms(std::int64_t ms) {
    return std::chrono::system_clock::time_point{} + std::chrono::milliseconds(ms);
}

}  // namespace

TEST(LedgerMark, OnlyAVaultWithAGroupKeyIsMarked) {
    CardLibrary lib;
    EXPECT_EQ(sync::ledger_after_restore(lib.v.vault, lib.db, at_ms(1'700'000'000'999)), std::nullopt);
    EXPECT_EQ(pending(lib), std::nullopt);  // no key: the vault does not sync

    storage::settings_write(lib.db, lib.v.vault, "sync_epoch", std::string(64, 'a'));
    EXPECT_EQ(sync::ledger_after_restore(lib.v.vault, lib.db, at_ms(1'700'000'000'999)), std::nullopt);
    EXPECT_EQ(pending(lib), "restore:1700000000000");  // whole seconds, in milliseconds
    EXPECT_EQ(sync::ledger_after_restore(lib.v.vault, lib.db, at_ms(-5000)), std::nullopt);
    EXPECT_EQ(pending(lib), "restore:0");  // before 1970; the second mark replaced the first
}

TEST(LedgerMark, ADamagedKeyIsTheFailureAndMarksNothing) {
    for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'g'), std::string("")}) {
        CardLibrary lib;
        storage::settings_write(lib.db, lib.v.vault, "sync_epoch", bad);
        EXPECT_EQ(sync::ledger_after_restore(lib.v.vault, lib.db), "the sync key is damaged") << bad;
        EXPECT_EQ(pending(lib), std::nullopt);
    }
}
