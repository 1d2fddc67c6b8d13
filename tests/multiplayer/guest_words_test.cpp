// The failure words of guest requests: transport failures, relay addresses and refusals.
#include <gtest/gtest.h>

#include "multiplayer/guest/guest_words.hpp"

namespace ovik::multiplayer {
namespace {

TEST(GuestWords, TransportAndRelay) {
    // The mismatch marker in the error text gives "pin". Other texts, and an empty one, fall back
    // to "unreachable".
    EXPECT_EQ(transport_error_word("SSL connect error: certificate verify failed: qel-mp-fingerprint-mismatch"), "pin");
    EXPECT_EQ(transport_error_word("Couldn't connect to server: Connection refused"), "unreachable");
    EXPECT_EQ(transport_error_word(""), "unreachable");
    struct Case {
        const char* addr;
        const char* word;
        const char* expect;
    };
    const Case cases[] = {
        {"wss://relay.example/v1/join/r1", "unreachable", "relay_unreachable"},
        {"ws://127.0.0.1:9/v1/join/r1", "unreachable", "relay_unreachable"},
        {"WSS://relay.example/v1/join/r1", "unreachable", "unreachable"},  // exact, lower case
        {"wss://relay.example/v1/join/r1", "pin", "pin"},
        {"192.0.2.4:7777", "unreachable", "unreachable"},
    };
    for (const auto& c : cases) EXPECT_EQ(relay_word(c.addr, c.word), c.expect) << c.addr << " " << c.word;
}

TEST(GuestWords, RefusalBodies) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // Well-formed and with a usable error, so its length alone must cause the refusal: the padding
    // by itself already fills the limit.
    const std::string big = R"({"error":"full","pad":")" + std::string(kRefusalBodyLimit, 'x') + "\"}";
    struct Case {
        long status;
        std::string body;
        const char* expect;
    };
    // The body's word is used only when it is a string under "error" in an object that parses.
    // Anything else gives "http_" and the status, so 502 with a page of HTML becomes http_502.
    const Case cases[] = {
        {409, R"({"error":"full"})", "full"},
        {502, "<html>Bad gateway</html>", "http_502"},
        {500, "", "http_500"},
        {400, R"({"error":7})", "http_400"},
        {400, R"(["error"])", "http_400"},
        {404, R"({"message":"x"})", "http_404"},
        {409, R"({"error":"a","error":"b"})", "http_409"},  // a repeated key is not JSON here
        {409, deep, "http_409"},                            // nor is nesting past the limit
        {409, big, "http_409"},                             // nor a body past 64 KiB
    };
    for (const auto& c : cases) EXPECT_EQ(guest_reply_error(c.status, c.body), c.expect) << c.body.substr(0, 40);
    // With false as the third argument even a well-formed body is passed over for the status.
    EXPECT_EQ(guest_reply_error(409, R"({"error":"full"})", false), "http_409");
}

}  // namespace
}  // namespace ovik::multiplayer
