// The JSON body rule of the guest routes: each fault of a body gets its own refusal.
#include <gtest/gtest.h>

#include "multiplayer/host/guest_request.hpp"

namespace ovik::multiplayer {
namespace {

TEST(GuestBody, EachFaultItsRefusal) {
    struct Case {
        std::string content_type;
        std::string body;
        unsigned status;  // 0: read
        std::string text;
    };
    const std::vector<Case> cases{
        {"application/json", R"({"a":1})", 0, ""},
        {"text/plain", R"({"a":1})", 415, "Expected request with `Content-Type: application/json`"},
        {"application/json", R"({"a":)", 400, "Failed to parse the request body as JSON: "},
        // A repeated key is a fault of the record, not of the JSON text.
        {"application/json", R"({"a":1,"a":2})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate key \"a\""},
    };
    for (const auto& c : cases) {
        HttpRequest req;
        req.method = "POST";
        req.headers = {{"content-type", c.content_type}};
        req.body = c.body;
        Json out;
        const auto refused = detail::json_body_refusal(req, out);
        ASSERT_EQ(refused.has_value(), c.status != 0) << c.body;
        if (!refused) continue;
        EXPECT_EQ(refused->status, c.status) << c.body;
        EXPECT_EQ(refused->body.rfind(c.text, 0), 0u) << refused->body;
    }
}

}  // namespace
}  // namespace ovik::multiplayer
