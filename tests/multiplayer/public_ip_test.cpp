// The public-address lookup against the loopback account service: its answers and their texts.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "fakes/account_service.hpp"
#include "multiplayer/portmap/public_ip.hpp"
#include "support/error_of.hpp"

namespace ovik::multiplayer {
namespace {

TEST(PublicIp, AnswersAndFailures) {
    // The inner block ends the engine and the fake service first, so both are gone before the
    // runtime they run beside is shut down.
    core::Runtime rt;
    {
        core::HttpEngine http{rt};
        fakes::FakeAccountService svc;
        struct Case {
            unsigned status;
            std::string body;
            std::string expect;  // the address, or the failure text; "json" for the reader's own text
        };
        // The address must fill the whole string, so a leading space, trailing text or a zone such
        // as %eth0 is refused. The 404 row carries a valid body to show that the status decides
        // before the body is read.
        const Case cases[] = {
            {200, R"({"ip":"198.51.100.23"})", "198.51.100.23"},
            {200, R"({"ip":"2001:0db8:0000::0001"})", "2001:db8::1"},  // written in its standard form
            {200, R"({"ip":" 198.51.100.23"})", "bad answer"},
            {200, R"({"ip":"198.51.100.23 x"})", "bad answer"},
            {200, R"({"ip":"fe80::1%eth0"})", "bad answer"},
            {200, R"({"ip":7})", "bad answer"},
            {200, R"({"addr":"198.51.100.23"})", "bad answer"},
            {404, R"({"ip":"198.51.100.23"})", "HTTP 404"},
            {503, "", "HTTP 503"},
            {200, "not json", "json"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.body);
            svc.script("GET", "/api/public/ip", c.status, c.body, {{"Content-Type", "application/json"}});
            // A found address is thrown as an Error too, so an answer and a failure both arrive in
            // `text` and one comparison serves either row.
            const auto text = test::error_of([&] { throw Error(lookup_public_ip(http, svc.base_url())); });
            if (c.expect == "json")
                EXPECT_NE(text.find("parse error"), std::string::npos) << text;
            else
                EXPECT_EQ(text, c.expect);
        }
        const auto asked = svc.server().requests();
        // ASSERT stops the test here, because back() on an empty list is undefined.
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.back().method, "GET");
        EXPECT_TRUE(asked.back().body.empty());
    }
    rt.shutdown();
}

}  // namespace
}  // namespace ovik::multiplayer
