// Write leases on a server's state: the relay's check, the sweep, the desktop's claim, the
// take and release routes.
#include <gtest/gtest.h>

#include "remote/leases.hpp"
#include "remote/phone_rows.hpp"
#include "support/manual_clock.hpp"
#include "support/recording_shell.hpp"

namespace ovik::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(RemoteLeases, TheRelaysCheckRefusesOnlyALiveForeignLease) {
    std::map<std::string, remote::Lease> leases;
    auto c = remote::rpc_lease_check(leases, "vode:1", "A", "Phone A", 1000);
    EXPECT_FALSE(c.refused_by);
    EXPECT_TRUE(c.changed_hands);
    EXPECT_FALSE(remote::rpc_lease_check(leases, "vode:1", "A", "Phone A", 1089).changed_hands);
    EXPECT_EQ(remote::rpc_lease_check(leases, "vode:1", "B", "Phone B", 1100).refused_by, "Phone A");
    EXPECT_TRUE(remote::rpc_lease_check(leases, "vode:1", "A", "Phone A", 1179).changed_hands);  // its own had lapsed
    EXPECT_FALSE(remote::rpc_lease_check(leases, "vode:1", "B", "Phone B", 1269).refused_by);
    remote::lease_put(leases, "card:2", remote::kLocalMarker, "This computer", 1269);
    EXPECT_EQ(remote::rpc_lease_check(leases, "card:2", "B", "Phone B", 1300).refused_by, "This computer");
    EXPECT_EQ(remote::leases_sweep_expired(leases, 1359), std::vector<std::string>{"vode:1"});
    EXPECT_TRUE(leases.empty());
}

TEST(RemoteLeases, SweepReportsPhoneLeasesOnly) {
    std::map<std::string, remote::Lease> leases;
    remote::lease_put(leases, "vode:1", "A", "Phone A", 0);
    remote::lease_put(leases, "card:2", remote::kLocalMarker, "This computer", 0);
    remote::lease_put(leases, "card:3", "A", "Phone A", 10);
    EXPECT_TRUE(remote::leases_sweep_expired(leases, 89).empty());
    EXPECT_EQ(remote::leases_sweep_expired(leases, 90), std::vector<std::string>{"vode:1"});
    EXPECT_EQ(leases.size(), 1u);
}

class RemoteLeaseRoutes : public ::testing::Test {
protected:
    RemoteLeaseRoutes() {
        s.devices.push_back({"AAAA", "Phone A", 1, 0, UINT64_MAX / 2, ""});
        s.devices.push_back({"BBBB", "Phone B", 1, 0, UINT64_MAX / 2, ""});
    }
    static core::HttpRequest req(const std::string& cookie, const std::string& body = "") {
        core::HttpRequest r;
        r.headers.emplace_back("cookie", "zc_device=" + cookie);
        r.body = body;
        return r;
    }
    // POST /api/lease/take through the phone server's rows.
    remote::HttpReply take(const std::string& cookie, const std::string& body = "") {
        core::HttpRequest r = req(cookie, body);
        r.method = "POST";
        r.path = "/api/lease/take";
        return rows.ask(std::move(r));
    }
    ~RemoteLeaseRoutes() override { rt.shutdown(); }

    ManualClock clock{std::chrono::system_clock::time_point{} + 1'000'000s};
    RecordingShell shell;
    std::shared_ptr<remote::RemoteShared> shared =
        std::make_shared<remote::RemoteShared>(remote::RemoteEnv{&shell, nullptr, nullptr, &clock});
    remote::RemoteShared& s = *shared;
    core::Runtime rt{core::RuntimeOptions{1, 1}};
    PhoneRows rows{rt, [this] {
                       auto state = std::make_shared<remote::RouterState>();
                       state->shared = shared;
                       return state;
                   }()};
};

TEST_F(RemoteLeaseRoutes, TakeFallsBackToSharedAndReleaseEndsEveryLease) {
    const std::pair<std::string, std::string> bodies[] = {
        {"", "shared"}, {R"({"key":null})", "shared"}, {"nope", "shared"}, {json{{"key", std::string(257, 'k')}}.dump(), "shared"},
        {json{{"key", std::string(256, 'k')}}.dump(), std::string(256, 'k')}, {R"({"key":"vode:9"})", "vode:9"}};
    for (const auto& [body, key] : bodies) {
        EXPECT_EQ(remote::lease_take_route(s, req("AAAA", body)).body, R"({"ok":true})");
        EXPECT_EQ(shell.events().back().second, json({{"holder", "Phone A"}, {"key", key}})) << body;
    }
    EXPECT_EQ(remote::lease_take_route(s, req("BBBB", R"({"key":"vode:9"})")).status, 200u);
    EXPECT_EQ(s.leases["vode:9"].name, "Phone B");
    const int before = shell.count("remote://lease");
    remote::lease_release_route(s, req("AAAA"));
    EXPECT_EQ(shell.count("remote://lease"), before + 2);
    EXPECT_EQ(shell.events().back().second["holder"], nullptr);
    EXPECT_EQ(s.leases.size(), 1u);
    EXPECT_EQ(take("nobody").body, R"({"error":"locked"})");
    EXPECT_EQ(take("AAAA", "\xff").status, 400u);
    EXPECT_EQ(take("nobody", "\xff").status, 400u);  // the body's check comes first
}

TEST(RemoteDesktopClaim, ClaimsOutliveTheServerForNinetySeconds) {
    remote::Remote remote;
    remote::lease_claim_local(remote, std::string("v1"), std::string(""), 100);
    EXPECT_TRUE(remote::desktop_claims(remote, "vode", "v1", 189));
    EXPECT_FALSE(remote::desktop_claims(remote, "vode", "v1", 190));
    remote::lease_claim_local(remote, std::nullopt, std::string("c1"), 200);
    EXPECT_FALSE(remote::desktop_claims(remote, "vode", "v1", 201));
    EXPECT_TRUE(remote::desktop_claims(remote, "art", "c1", 201));
    EXPECT_FALSE(remote::desktop_leases(remote, {"card:c1"}, true, 201));
}

}  // namespace
}  // namespace ovik::test
