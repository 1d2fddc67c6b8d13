// The registry state on the real database with the time given: freshness, when a fetch is due,
// storing a list, the release gate and the run guard.
#include <gtest/gtest.h>

#include "db/statement.hpp"
#include "extensions/backup_entries.hpp"
#include "extensions/registry/state.hpp"
#include "extensions/ext_fixture.hpp"
#include "fakes/ext_registry.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using namespace ovik::extensions;
using test::failure_of;

namespace {

// Base for the times in these tests; the edges are written as offsets from it.
constexpr std::int64_t I = 1'700'000'000;

// Gives each test its own library. Every access takes the database lock, makes sure the tables
// exist and lets go on return, so steps are written one after another and not nested.
struct State {
    test::ExtLibrary lib;
    void put(const std::string& k, const std::string& v) {
        auto conn = lib.db.lock();
        ext_tables_ensure(*conn);
        ext_registry_state_put(*conn, k, v);
    }
    // The result is returned by value, so it stays usable after the connection is released.
    template <class F>
    auto with(F f) {
        auto conn = lib.db.lock();
        ext_tables_ensure(*conn);
        return f(*conn);
    }
};

}  // namespace

// 2592000 seconds are 30 days: a list is fresh up to one second before that and expired exactly on
// it. A clock up to 3600 seconds behind the issue time is tolerated; 3601 gives Clock.
TEST(RegistryState, FreshnessAtTheEdges) {
    struct Case {
        std::optional<std::int64_t> issued;
        std::int64_t now;
        Freshness expected;
    } cases[] = {{std::nullopt, I, Freshness::Never},     {I, I + 2591999, Freshness::Fresh},
                 {I, I + 2592000, Freshness::Expired},    {I, I - 3601, Freshness::Clock},
                 {I, I - 3600, Freshness::Fresh}};
    for (const auto& c : cases) EXPECT_EQ(freshness(c.issued, c.now), c.expected) << c.now - I;
    State s;
    s.put("issued_at", std::to_string(I));
    // While the list is fresh, pause_at is its issue time plus 30 days; once that moment is
    // reached it is null.
    EXPECT_EQ(s.with([](auto& c) { return ext_reg_status_body(c, {}, I + 2591999); })["pause_at"], I + 2592000);
    EXPECT_TRUE(s.with([](auto& c) { return ext_reg_status_body(c, {}, I + 2592000); })["pause_at"].is_null());
    // A stored value that is not wholly a number counts as no issue time, not as 12.
    s.put("issued_at", "12x");
    EXPECT_EQ(s.with([](auto& c) { return ext_reg_status_body(c, {}, I); })["state"], "never");
}

// The hourly rule applies only when the last failure is later than the last success; otherwise a
// day must pass. A success that lies in the future, as at T - 1, makes a fetch due, so a clock set
// back does not hold fetching up.
TEST(RegistryState, FetchIsDueDailyWhenHealthyAndHourlyWhenFailing) {
    const std::int64_t T = I;
    struct Case {
        std::optional<std::int64_t> ok, failed;
        std::int64_t now;
        bool start, registry_rows, due;
    } cases[] = {
        {T, {}, T + 100, true, false, false},  // nothing from the registry installed
        {T, {}, T + 100, true, true, true},    // the start flag
        {{}, {}, T, false, true, true},
        {T, {}, T + 86399, false, true, false},
        {T, {}, T + 86400, false, true, true},
        {T, {}, T - 1, false, true, true},
        {T - 10, T, T + 3599, false, true, false},
        {T - 10, T, T + 3600, false, true, true},
        {T, T, T + 3600, false, true, false},  // equal times: the daily rule
    };
    for (const auto& c : cases) {
        State s;
        // Does nothing but create the tables, which the raw INSERT below needs.
        s.with([](auto&) { return 0; });
        if (c.registry_rows) s.lib.exec("INSERT INTO ext_ovik (id, version, attestation) VALUES ('a.ext','1.0.0',x'00')");
        // An absent time leaves its key unwritten, which is not the same as storing 0.
        if (c.ok) s.put("last_ok", std::to_string(*c.ok));
        if (c.failed) s.put("last_fail", std::to_string(*c.failed));
        EXPECT_EQ(s.with([&](auto& conn) { return reg_fetch_due(conn, c.now, c.start); }), c.due) << c.now - T;
    }
}

// The steps build on each other: each expects the list and the choices left by the one before, so
// their order matters.
TEST(RegistryState, StoringAListAndTheRunGuard) {
    fakes::FakeRegistry reg;
    State s;
    const auto keys = reg.keys();
    // An installed registry extension with its attestation.
    const std::string package = s.lib.package("1.0.0");
    const std::string att = reg.attestation(package, {{"id", "test.ext"}, {"version", "1.0.0"},
                                                      {"author_key", s.lib.author.public_b64url()},
                                                      {"permissions", nlohmann::json::array()},
                                                      {"net", nlohmann::json::array()}});
    const std::string sha = fakes::sha256_hex_of(package);
    s.with([&](db::Connection& conn) {
        ext_ovik_upsert(conn, "test.ext", "1.0.0", core::as_bytes(att));
        return 0;
    });
    // Runs the gate for the installed extension with a chosen time and package hash.
    auto guard = [&](std::int64_t now, const std::string& hash) {
        return failure_of([&] { s.with([&](auto& conn) { ext_reg_guard(conn, "test.ext", hash, keys, now); return 0; }); });
    };
    // The issue time held so far is read before the new list is stored, since it decides whether
    // the list counts as newer.
    auto store = [&](std::int64_t issued, std::vector<Revocation> entries) {
        return s.with([&](db::Connection& conn) {
            return revocations_store(conn, reg_issued_at(conn), {"qelext-revocations", 1, "k", issued, entries},
                                     "\"e\"", issued);
        });
    };
    EXPECT_EQ(guard(I, sha), "ext_err:reg_stale:never");
    s.put("keep_running_all", "1");
    EXPECT_EQ(guard(I, sha), "ext_err:reg_stale:never");  // choices do not count before any list

    const FetchResult first = store(I, {});
    EXPECT_TRUE(first.changed);
    // The first list also clears choices made before it.
    EXPECT_EQ(s.lib.query_text("SELECT v FROM ext_registry_state WHERE k='keep_running_all'"), "<none>");
    EXPECT_EQ(guard(I + 10, sha), "");
    // A fresh list is not enough: the hash must match the attested package too.
    EXPECT_EQ(guard(I + 10, std::string(64, '0')), "ext_err:changed");
    EXPECT_EQ(guard(I + 2592000, sha), "ext_err:reg_stale:expired");
    EXPECT_EQ(guard(I - 4000, sha), "ext_err:reg_stale:clock");
    // The text "true" does not count as a choice, so the expired list still stops the extension.
    // The flag on the extension's own row, set next, does let it run.
    s.put("keep_running_all", "true");
    EXPECT_EQ(guard(I + 2592000, sha), "ext_err:reg_stale:expired");
    s.lib.exec("UPDATE ext_ovik SET keep_running=1");
    EXPECT_EQ(guard(I + 2592000, sha), "");

    // The same issue time keeps the choices; a newer list clears them, and what it withdraws stops.
    const FetchResult same = store(I, {{"test.ext", {"1.0.0"}, {}, "broken"}});
    EXPECT_FALSE(same.changed);
    // Withdrawals are reported even when the list does not count as changed.
    EXPECT_EQ(same.withdrawn, (std::vector<Withdrawn>{{"test.ext", "1.0.0", "broken"}}));
    EXPECT_EQ(s.lib.count("SELECT keep_running FROM ext_ovik"), 1);
    // keep_running is still 1 here, yet it does not override a revocation.
    EXPECT_EQ(guard(I + 10, sha), "ext_err:revoked:broken");
    const FetchResult newer = store(I + 5, {});
    EXPECT_TRUE(newer.changed);
    EXPECT_TRUE(newer.withdrawn.empty());
    EXPECT_EQ(s.lib.count("SELECT keep_running FROM ext_ovik"), 0);

    // The 30 days now run from the newer list: I + 5 + 2592000 is the first expired second.
    EXPECT_EQ(failure_of([&] { s.with([&](auto& c) { reg_freshness(c, "test.ext", "1.0.0", I + 2592005); return 0; }); }),
              "ext_err:reg_stale:expired");
    // The range starts at 0.9.0 and has no upper end, so it covers the installed 1.0.0.
    store(I + 6, {{"test.ext", {}, {{"0.9.0", std::nullopt}}, "all later"}});
    EXPECT_EQ(failure_of([&] { s.with([&](auto& c) { reg_freshness(c, "test.ext", "1.0.0", I + 10); return 0; }); }),
              "ext_err:revoked:all later");
    const auto status = s.with([&](auto& c) { return ext_reg_status_body(c, keys, I + 10); });
    EXPECT_EQ(status["items"][0]["revoked"], "all later");
    EXPECT_EQ(status["items"][0]["reviewed_at"], 1700000000);
    // Without keys the attestation cannot be verified, so the item stays listed but its review
    // time is null.
    EXPECT_EQ(s.with([&](auto& c) { return ext_reg_status_body(c, {}, I + 10); })["items"][0]["reviewed_at"], nullptr);
}
