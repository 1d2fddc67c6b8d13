// Who gets a connection's place when a server is full: the caps, the overflow and its time,
// the trusted share, and which connection gives way to whom.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/http_admission.hpp"
#include "core/runtime.hpp"

namespace ovik::core {
namespace {

using namespace std::chrono_literals;

class Admission : public ::testing::Test {
protected:
    Admission() {
        rules.max_connections = 4;
        rules.reserved = 1;
        rules.max_per_address = 2;
        rules.overflow = 2;
        rules.overflow_timeout = 200ms;
        rules.trusted = [](const HttpRequest& req) -> std::optional<std::string> {
            if (const auto* key = req.find_header("x-key")) return *key;
            return std::nullopt;
        };
    }
    ~Admission() override { rt.shutdown(); }

    // A connection from `address`: its ticket (none when closed as it arrived) and whether it was cut.
    struct Arrival {
        std::shared_ptr<AdmissionTicket> ticket;
        std::shared_ptr<std::atomic<bool>> cut = std::make_shared<std::atomic<bool>>(false);
    };
    Arrival arrive(const std::string& address) {
        Arrival a;
        a.ticket = admission->arrive(address, strand, [cut = a.cut] { *cut = true; });
        return a;
    }
    static HttpRequest head(const std::string& key = "") {
        HttpRequest req;
        req.method = "GET";
        req.path = "/";
        if (!key.empty()) req.headers.emplace_back("x-key", key);
        return req;
    }

    Runtime rt{RuntimeOptions{1, 1}};
    IoStrand strand = rt.make_strand();
    HttpAdmissionRules rules;
    std::shared_ptr<ConnAdmission> admission;
};

TEST_F(Admission, TheCapsTheTrustedShareAndWhoGivesWay) {
    admission = std::make_shared<ConnAdmission>(rules);
    auto a1 = arrive("A"), a2 = arrive("A");
    EXPECT_EQ(admission->served(), 2u);
    // A third from A waits in the overflow; without a token it has no place.
    auto a3 = arrive("A");
    ASSERT_TRUE(a3.ticket);
    EXPECT_EQ(admission->served(), 2u);
    EXPECT_FALSE(a3.ticket->head(head()));
    // A trusted head from the same address is served.
    auto a4 = arrive("A");
    EXPECT_TRUE(a4.ticket->head(head("phone")));
    EXPECT_EQ(admission->served(), 3u);
    // The untrusted share (3 of 4) is full once B holds one: C waits, and A's oldest gives way
    // to it, A holding two and C none.
    auto b1 = arrive("B");
    EXPECT_EQ(admission->served(), 4u);
    auto c1 = arrive("C");
    EXPECT_TRUE(c1.ticket->head(head()));
    EXPECT_TRUE(*a1.cut);
    EXPECT_FALSE(*a2.cut);
    // D's head finds no owner holding two more than D: it is closed, nobody cut.
    auto d1 = arrive("D");
    EXPECT_FALSE(d1.ticket->head(head()));
    EXPECT_FALSE(*a2.cut || *b1.cut || *c1.cut);
    // A second trusted party, the server full: an untrusted one gives way, a waiting one before
    // one being answered.
    c1.ticket->busy(true);
    b1.ticket->busy(true);
    auto e1 = arrive("E");
    EXPECT_TRUE(e1.ticket->head(head("guest")));
    EXPECT_TRUE(*a2.cut);
    EXPECT_FALSE(*b1.cut || *c1.cut || *a4.cut);
    // A place freed is taken; a trusted party never gives way to an untrusted head.
    b1.ticket.reset();
    auto f1 = arrive("F");
    EXPECT_TRUE(f1.ticket->head(head()));
    EXPECT_EQ(admission->served(), 4u);
    auto g1 = arrive("G");
    EXPECT_FALSE(g1.ticket->head(head()));
    EXPECT_FALSE(*a4.cut || *e1.cut || *c1.cut || *f1.cut);
}

TEST_F(Admission, AFullOverflowMakesRoomFromItsMostCrowdedAddressAndItsTimeRunsOut) {
    rules.max_connections = 1;
    rules.reserved = 0;
    admission = std::make_shared<ConnAdmission>(rules);
    auto held = arrive("A");
    auto w1 = arrive("B"), w2 = arrive("B");
    // The overflow full: a newcomer takes the place of the oldest waiter of the address with
    // the most waiting, its own among those with as many.
    auto w3 = arrive("B");
    ASSERT_TRUE(w3.ticket);
    EXPECT_TRUE(*w1.cut);
    auto c = arrive("C");
    ASSERT_TRUE(c.ticket);
    EXPECT_TRUE(*w2.cut);
    EXPECT_FALSE(*w3.cut);
    auto d = arrive("D");
    ASSERT_TRUE(d.ticket);
    EXPECT_TRUE(*w3.cut);
    EXPECT_FALSE(*c.cut);
    // An arrival that brings no head within the overflow time is cut; a served one is not.
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(*c.cut);
    EXPECT_TRUE(*d.cut);
    EXPECT_FALSE(*held.cut);
}

}  // namespace
}  // namespace ovik::core
