// The published chat view: its text, the publish's refusals, and the state probe.
#include <gtest/gtest.h>

#include "remote/views/vode_view.hpp"
#include "support/error_of.hpp"

namespace ovik::test {
namespace {

using nlohmann::json;

// The text of a default view. Plain fields appear with their empty values, while optional ones
// such as speaker, suggestions and members are missing.
constexpr const char* kEmpty =
    R"({"open":false,"title":"","busy":false,"messages":[],"draft":"","streaming":"","waiting":false,"notice":"","suggesting":false})";

// Runs the same decoding an incoming argument gets; a view of the wrong shape makes it throw.
remote::RemoteVode read(const json& j) { return ipc::ArgDecoder<remote::RemoteVode>::decode(j); }

// The output order is fixed by the writer and not by the input: idx 4 arrives with text before
// swipe and image, and leaves with image, image_size, swipe, text. Left-out draft, waiting, notice
// and suggesting come back as defaults, and a null avatar counts as absent.
TEST(RemoteVodeView, TextKeepsTheFieldOrderAndLeavesAbsentOptionalsOut) {
    EXPECT_EQ(remote::remote_vode_text({}), kEmpty);
    const auto v = read(json::parse(R"({"open":true,"title":"T","busy":false,"streaming":"","suggestions":["a"],
        "members":[{"name":"N","id":"c1"}],"speaker":"S","messages":[{"idx":4,"role":"user","html":"<p>\"hi\"</p>",
        "text":"hi","swipe":[1,2],"image_size":[3,4],"image":"k","avatar":null}]})"));
    EXPECT_EQ(remote::remote_vode_text(v),
              R"({"open":true,"title":"T","busy":false,"messages":[{"idx":4,"role":"user","html":"<p>\"hi\"</p>","image":"k",)"
              R"("image_size":[3,4],"swipe":[1,2],"text":"hi"}],"draft":"","speaker":"S","streaming":"","waiting":false,)"
              R"("notice":"","suggestions":["a"],"suggesting":false,"members":[{"id":"c1","name":"N"}]})");
}

// Indexes must be whole and not negative, and an image size has exactly two numbers. A title is
// required and may be empty but not null, although a default view has one.
TEST(RemoteVodeView, MalformedViewsAreRefused) {
    const char* bad[] = {
        R"({"open":true,"title":"","busy":false,"streaming":"","messages":[{"idx":1,"role":"user"}]})",
        R"({"open":true,"title":"","busy":false,"streaming":"","messages":[{"idx":-1,"role":"user","html":""}]})",
        R"({"open":true,"title":"","busy":false,"streaming":"","messages":[{"idx":1.5,"role":"user","html":""}]})",
        R"({"open":true,"title":"","busy":false,"streaming":"","messages":[{"idx":1,"role":"u","html":"","image_size":[1,2,3]}]})",
        R"({"open":true,"title":null,"busy":false,"streaming":"","messages":[]})",
        R"({"open":true,"busy":false,"streaming":"","messages":[]})",
    };
    // error_of gives "<no error>" when nothing was thrown, so any other text means the view was
    // refused.
    for (const char* text : bad) EXPECT_NE(error_of([&] { read(json::parse(text)); }), "<no error>") << text;
}

// Publishing must not start a server as a side effect; the optional stays empty.
TEST(RemoteVodeView, PublishingWhileStoppedDoesNothing) {
    remote::Remote remote;
    remote::remote_publish(remote, read(json::parse(R"({"open":true,"title":"x","busy":false,"streaming":"","messages":[]})")));
    EXPECT_FALSE(remote.server.has_value());
}

// The probe only reads: after a successful call the window's end and last_seen are what they were.
// It answers an unlocked device even with the vault closed, where a send would get 401.
TEST(RemoteVodeView, TheStateProbeNeitherSlidesNorLooksAtTheVault) {
    remote::RemoteShared s({});
    const std::uint64_t now = s.now();
    s.devices.push_back({"tok", "n", 1, 0, now + 60, ""});
    s.devices.push_back({"old", "n", 1, 0, now, ""});
    s.vault_open = false;
    // Builds the smallest request the route needs, a cookie and nothing else, and works on the
    // state above by reference so that changes to it would show.
    const auto probe = [&s](const std::string& cookie) {
        core::HttpRequest r;
        r.headers.emplace_back("cookie", "zc_device=" + cookie);
        return remote::state_route(s, r);
    };
    EXPECT_EQ(probe("tok").body, R"({"app":"Qel Vevu","ok":true})");
    EXPECT_EQ(s.devices[0].unlocked_until, now + 60);
    EXPECT_EQ(s.devices[0].last_seen, 0u);
    EXPECT_EQ(probe("old").status, 401u);  // expiring this second counts as expired
    EXPECT_EQ(probe("").body, R"({"error":"locked"})");
}

}  // namespace
}  // namespace ovik::test
