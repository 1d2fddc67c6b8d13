// Setting the library being left aside for a lobby join: its counts, its account session moved
// into the waiting join and a copy of its data key.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "account/account_ctx.hpp"
#include "storage/card_library_fixture.hpp"
#include "storage/settings_store.hpp"
#include "support/error_of.hpp"
#include "sync/lobby/join_prepare.hpp"
#include "sync/lobby/lobby_ask.hpp"

namespace ovik {
namespace {

// Runs the preparing coroutine on a real runtime against one library. The stored session, the live
// session and the waiting join are separate members, so a test can see what moved from one to
// another.
struct JoinPrepare : ::testing::Test {
    core::Runtime rt;
    core::HttpEngine http{rt};
    test::CardLibrary lib;
    account::QelSession session;
    account::LobbyJoinState join;

    // Stops the runtime while the other members still exist; as the first member, it would
    // otherwise be destroyed after them.
    ~JoinPrepare() override { rt.shutdown(); }

    void prepare() {
        account::AccountCtx c{rt, http, lib.v.vault, lib.db, session, core::endpoints().account};
        // Waiting on the future makes the call synchronous and rethrows the coroutine's error in
        // the test.
        boost::asio::co_spawn(rt.io_executor(), sync::sync_join_prepare_run(c, join), boost::asio::use_future).get();
    }
    void sign_in() {
        account::Stored s;
        s.account = {{"email", "ada@example.org"}};
        s.access = "access-1";
        s.refresh = "refresh-1";
        s.via = "password";
        account::session_save(lib.v.vault, lib.db, s);
    }
    bool stored_session() { return storage::settings_read(lib.db, lib.v.vault, account::kSessionKey).has_value(); }
};

TEST_F(JoinPrepare, WithoutAWaitingJoinNothingChanges) {
    sign_in();
    EXPECT_EQ(test::error_of([&] { prepare(); }), sync::kRequestEndedText);
    EXPECT_TRUE(stored_session());
}

TEST_F(JoinPrepare, TheSessionMovesIntoTheWaitingJoin) {
    sign_in();
    // One lorebook row and nothing else, which gives the counts 0, 0, 1.
    lib.exec("INSERT INTO worldbooks (id, name, blob_path, created_at, updated_at) VALUES ('w1', 'w', 'b', 0, 0)");
    join.join = account::LobbyJoin{};
    prepare();
    EXPECT_FALSE(stored_session());
    EXPECT_FALSE(session.live);
    ASSERT_TRUE(join.join->session);
    EXPECT_EQ(join.join->session->refresh, "refresh-1");
    EXPECT_EQ(join.join->home_key, lib.v.vault.key());
    EXPECT_EQ(join.join->counts, (std::array<std::int64_t, 3>{0, 0, 1}));

    // Again: signed out now, so the waiting join keeps no session.
    prepare();
    EXPECT_FALSE(join.join->session);
}

TEST_F(JoinPrepare, ALockedVaultFailsBeforeTheSessionIsTouched) {
    sign_in();
    join.join = account::LobbyJoin{};
    // The key copy and the counts stay unset, so a locked vault leaves no half-filled join.
    lib.lock_vault();
    EXPECT_EQ(test::error_of([&] { prepare(); }), "vault is locked");
    EXPECT_FALSE(join.join->home_key);
    EXPECT_FALSE(join.join->counts);
}

}  // namespace
}  // namespace ovik
