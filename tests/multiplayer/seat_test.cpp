// The seat every guest route but the join takes: a request's own refusals come first, then a
// bearer that seats no guest is gone, whatever the route.
#include "mp_fixture.hpp"

namespace ovik::test {
namespace {

class MpSeat : public MpTable {};

TEST_F(MpSeat, EveryRouteReadsItsRequestThenTakesItsSeat) {
    seat("a");
    struct Case {
        std::string method, path, good, bad;
        bool json;
        unsigned refused;  // the bad request's status, seat or none
    };
    const Case cases[] = {
        {"POST", "/mp/turn", R"({"text":"hi"})", "{", true, 400},
        {"POST", "/mp/persona", R"({"name":"Bo"})", "{", true, 400},
        {"POST", "/mp/draft", R"({"hint":"x"})", "{", true, 400},
        {"POST", "/mp/say", R"({"text":"hi"})", "{", true, 400},
        {"POST", "/mp/vote", R"({"vote":"v1","yes":true})", "{", true, 400},
        {"POST", "/mp/typing", R"({"typing":true})", "{", true, 400},
        {"POST", "/mp/act", R"({"offer":"o1"})", "x", false, 400},
        {"POST", "/mp/sheet", R"({"sheet":{}})", "x", false, 400},
        {"POST", "/mp/text", R"({"who":"W","thread":[{"from":"user","text":"x"}]})", "x", false, 400},
        {"GET", "/mp/avatar?id=a", "", "", true, 0},
        {"GET", "/mp/image?key=k", "", "", true, 0},
        {"GET", "/mp/cards", "", "", true, 0},
        {"POST", "/mp/leave", "", "", true, 0},
    };
    for (const auto& c : cases) {
        for (const std::string token : {"", "token-nobody"}) {
            const auto r = call(req(c.method, c.path, token, c.good, c.json));
            EXPECT_EQ(r.status, 401u) << c.path << " " << token;
            EXPECT_EQ(r.body, R"({"error":"gone"})") << c.path;
        }
        if (c.refused != 0) {
            EXPECT_EQ(call(req(c.method, c.path, "token-nobody", c.bad, c.json)).status, c.refused) << c.path;
        }
    }
    // A query given twice is refused before the seat as well.
    EXPECT_EQ(call(req("GET", "/mp/avatar?id=a&id=b", "token-nobody")).status, 400u);
    EXPECT_EQ(call(req("GET", "/mp/image?key=a&key=b", "token-nobody")).status, 400u);
}

}  // namespace
}  // namespace ovik::test
