// Which plain-http addresses count as this machine (the only ones a moved registry may use).
#include <gtest/gtest.h>

#include "core/endpoints.hpp"

using ovik::core::is_loopback_http;

TEST(LoopbackHttp, OnlyLoopbackHostsWithAPortAndAPath) {
    struct Case {
        const char* url;
        bool loopback;
    } cases[] = {
        {"http://127.0.0.1:8080/api/extensions/v1", true},
        {"http://localhost/api", true},
        {"http://[::1]:9", true},
        {"http://127.0.0.1", true},
        {"http://127.0.0.1.example.com/", false},
        {"http://127.0.0.1:80@evil.example/", false},
        {"http://127.0.0.1@evil.example/", false},
        {"http://127.0.0.1:/x", false},
        {"http://localhost\\@evil.example", false},
        {"https://127.0.0.1/", false},
        {"http://10.0.0.1/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_loopback_http(c.url), c.loopback) << c.url;
}
