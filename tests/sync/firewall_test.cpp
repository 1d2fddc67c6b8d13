// The direct-sync firewall answers on a system without per-program rules.
#include <gtest/gtest.h>

#include "support/error_of.hpp"
#include "support/temp_folder.hpp"
#include "sync/direct/firewall.hpp"

using namespace ovik;
using ovik::test::error_of;
using Json = nlohmann::json;

TEST(Firewall, StatusOffersTheRuleOnlyWhenItIsMissingAndNotAllowed) {
    struct Case {
        bool present;
        std::optional<std::string> choice;
        bool offer;
    };
    const Case cases[] = {
        {true, std::nullopt, false}, {true, "declined", false}, {false, std::nullopt, true},
        {false, "allowed", false},   {false, "declined", true}, {false, "not_now", true},
    };
    for (const auto& c : cases) {
        const auto status = sync::firewall_status(c.present, c.choice);
        EXPECT_EQ(status.dump(), nlohmann::ordered_json({{"offer", c.offer},
                                                         {"choice", c.choice ? nlohmann::ordered_json(*c.choice)
                                                                             : nlohmann::ordered_json(nullptr)}})
                                     .dump());
    }
    // Here the rule always counts as present: nothing is ever offered.
    EXPECT_TRUE(sync::firewall_rule_present());
}

TEST(Firewall, AllowNeedsAValidPortAndRecordsTheAnswer) {
    const Json bad_ports[] = {Json(), Json(-1), Json(5.5), Json(70000), Json("5000"), Json(65536)};
    for (const auto& port : bad_ports) {
        test::TempFolder home;
        sync::DeviceFiles files;
        if (!port.is_null()) sync::device_file_set(files, home.path(), "udp_port", port);
        EXPECT_EQ(error_of([&] { sync::firewall_allow(files, home.path()); }), sync::kDirectNotStartedText) << port;
        EXPECT_EQ(sync::firewall_state_read(files, home.path()), std::nullopt);
    }
    for (const Json& port : {Json(0), Json(65535)}) {
        test::TempFolder home;
        sync::DeviceFiles files;
        sync::device_file_set(files, home.path(), "udp_port", port);
        EXPECT_EQ(sync::firewall_allow(files, home.path()), "allowed");
        EXPECT_EQ(sync::firewall_state_read(files, home.path()), "allowed");
    }
}

TEST(Firewall, AnAnswerReplacesTheLastAndOnlyTextCounts) {
    test::TempFolder home;
    sync::DeviceFiles files;
    EXPECT_EQ(sync::firewall_state_read(files, home.path()), std::nullopt);
    sync::firewall_answer_record(files, home.path(), "not_now");
    EXPECT_EQ(sync::firewall_state_read(files, home.path()), "not_now");
    sync::firewall_answer_record(files, home.path(), "declined");
    EXPECT_EQ(sync::firewall_state_read(files, home.path()), "declined");
    EXPECT_EQ(sync::device_file_get(files, home.path(), "firewall"), "declined");
    sync::device_file_set(files, home.path(), "firewall", 3);
    EXPECT_EQ(sync::firewall_state_read(files, home.path()), std::nullopt);
}
