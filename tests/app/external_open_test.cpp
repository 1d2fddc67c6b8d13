// The deep-link intake: hand-off links are consumed by the hand-off, the application's other
// links are queued once each and announced, and the page takes them.
#include <gtest/gtest.h>

#include "account/handoff.hpp"
#include "app/external_open.hpp"
#include "support/recording_shell.hpp"

using namespace ovik;

TEST(ExternalOpen, DeepLinksAreFilteredQueuedOnceAndTaken) {
    account::HandoffState handoff(std::nullopt);
    const auto pending = handoff.begin("link");
    test::RecordingShell shell;
    app::ExternalOpen opens;
    const nlohmann::json payload = {"qelchat://ovik-link?code=zc1.x&state=" + pending.state, "QELCHAT://card/import?id=1",
                                    "https://example.org/card", "qelchat://card/import?id=1", 5};
    app::deep_link_listener(shell, opens, handoff, payload);
    EXPECT_TRUE(handoff.code_ready(pending.state));
    EXPECT_EQ(shell.count("external-open"), 1);
    app::deep_link_listener(shell, opens, handoff, "not a list");
    app::deep_link_listener(shell, opens, handoff, nlohmann::json::array({"https://only.example"}));
    EXPECT_EQ(shell.count("external-open"), 1);  // nothing queued: no event
    const auto items = app::take_external_opens(opens);
    EXPECT_EQ(items.dump(), R"([{"kind":"url","url":"QELCHAT://card/import?id=1"},{"kind":"url","url":"qelchat://card/import?id=1"}])");
    EXPECT_EQ(app::take_external_opens(opens).dump(), "[]");
    // An equal link pending is not added twice.
    app::external_open_args(shell, opens, {{app::PendingOpen::Kind::Link, "qelchat://a"}, {app::PendingOpen::Kind::Link, "qelchat://a"}});
    EXPECT_EQ(app::take_external_opens(opens).size(), 1u);
}
