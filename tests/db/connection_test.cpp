// The connection wrapper: cached statements, typed values, errors and transactions.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "db/connection.hpp"
#include "db/no_rows.hpp"
#include "db/vault_db_support.hpp"

using namespace ovik;
using namespace ovik::test;

TEST(Connection, CachedStatementsAreReusedAndResetAfterUse) {
    TempFolder dir;
    auto conn = open_plain(dir / "t.db");
    conn->exec("CREATE TABLE t (k TEXT, v INTEGER, b BLOB); INSERT INTO t VALUES ('a', 1, x'00ff'), ('b', NULL, NULL);");
    // Kept outside the block only to compare addresses; the statement itself is given back when s
    // goes out of scope.
    sqlite3_stmt* first = nullptr;
    {
        auto s = conn->cached("SELECT v, b, k FROM t WHERE k=?1");
        first = s->handle();
        s->bind(1, "a").query_row();
        EXPECT_EQ(s->get_int64(0), 1);
        EXPECT_EQ(s->get_blob(1), (std::vector<std::uint8_t>{0x00, 0xff}));
        EXPECT_EQ(s->text_strict(2), "a");
        EXPECT_EQ(s->text_strict(0), std::nullopt);  // an integer is not text
        // The same SQL while the first is borrowed gets a statement of its own.
        auto nested = conn->cached("SELECT v, b, k FROM t WHERE k=?1");
        EXPECT_NE(nested->handle(), first);
        nested->bind(1, std::optional<std::string>("b")).query_row();
        // The row for b holds NULL, which the optional reader returns as nullopt.
        EXPECT_EQ(nested->get_int64_opt(0), std::nullopt);
    }
    auto again = conn->cached("SELECT v, b, k FROM t WHERE k=?1");
    EXPECT_EQ(again->handle(), first);  // reused by its SQL text
    again->bind(1, "zzz");
    // The earlier binding of a must not show through: with zzz bound no row matches, and query_row
    // reports that by throwing.
    EXPECT_THROW(again->query_row(), db::NoRows);
}

TEST(Connection, ErrorsCarryTheDatabasesTextAndCode) {
    TempFolder dir;
    auto conn = open_plain(dir / "t.db");
    try {
        conn->exec("SELECT * FROM missing");
        FAIL();
    } catch (const db::DbError& e) {
        EXPECT_STREQ(e.what(), "no such table: missing");
        // The low byte of an SQLite extended code is the primary code, so the mask makes this hold
        // for both kinds.
        EXPECT_EQ(e.code() & 0xff, SQLITE_ERROR);
    }
    conn->exec("CREATE TABLE u (id TEXT PRIMARY KEY)");
    conn->exec("INSERT INTO u VALUES ('x')");
    try {
        conn->prepare("INSERT INTO u VALUES (?1)").bind(1, "x").run();
        FAIL();
    } catch (const db::DbError& e) {
        EXPECT_STREQ(e.what(), "UNIQUE constraint failed: u.id");
        // SQLite words a primary key clash as a UNIQUE failure, so only the extended code tells
        // the two apart.
        EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_PRIMARYKEY);  // extended codes are on
    }
}

TEST(Connection, TransactionRollsBackUnlessCommitted) {
    TempFolder dir;
    auto conn = open_plain(dir / "t.db");
    conn->exec("CREATE TABLE t (v INTEGER)");
    {
        // The block is left without a commit, so the destructor of tx has to roll the insert back
        // and end the transaction.
        db::Transaction tx(*conn);
        conn->exec("INSERT INTO t VALUES (1)");
        EXPECT_TRUE(conn->in_transaction());
    }
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(query_int(*conn, "SELECT COUNT(*) FROM t"), 0);
    {
        db::Transaction tx(*conn);
        conn->exec("INSERT INTO t VALUES (1)");
        // The destructor still runs at the end of this block and must leave the committed row
        // alone.
        tx.commit();
    }
    EXPECT_EQ(query_int(*conn, "SELECT COUNT(*) FROM t"), 1);
}
