// Two applications in one process, each with its own runtime and state: nothing of one (its
// vault, its library, its shutdown) reaches the other.
#include <gtest/gtest.h>

#include "one_app.hpp"

namespace {

using ovik::test::OneApp;

TEST(TwoApps, EachKeepsItsOwnVaultLibraryAndRuntime) {
    OneApp a("reader-a"), b("reader-b");
    a.open_library();
    b.open_library();
    a.save_card("card-of-a");
    b.save_card("card-of-b");
    b.save_card("card-of-b-2");
    EXPECT_EQ(a.call("db_card_count"), 1);
    EXPECT_EQ(b.call("db_card_count"), 2);
    EXPECT_EQ(a.call("card_list")[0]["id"], "card-of-a");

    // Locking one vault, and shutting one application down, leaves the other as it was.
    a.call("vault_lock", {{"accountPath", a.dir / "ovik-account.json"}, {"keychainAccount", "reader-a"}, {"forget", false}});
    EXPECT_EQ(a.call("vault_is_unlocked"), false);
    EXPECT_EQ(b.call("vault_is_unlocked"), true);
    a.app.shutdown();
    EXPECT_EQ(b.call("db_card_count"), 2);
    b.save_card("card-of-b-3");
    EXPECT_EQ(b.call("db_card_count"), 3);
}

}  // namespace
