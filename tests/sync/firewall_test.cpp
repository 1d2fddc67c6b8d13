// The direct-sync firewall rule on firewalld: against the stand-in firewalld on a private
// system bus, the stand-in pkexec and the stand-in firewall-cmd.
#include <future>

#include <gtest/gtest.h>

#include "support/error_of.hpp"
#include "support/fake_pkexec.hpp"
#include "support/firewalld_bus.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "sync/direct/firewall.hpp"

using namespace ovik;
using ovik::test::error_of;
using ovik::test::FakePkexec;
using ovik::test::FirewalldBus;
using Json = nlohmann::json;

namespace {

// A device folder whose direct sync has the UDP port 5000.
struct Device {
    test::TempFolder home;
    sync::DeviceFiles files;
    Device() { sync::device_file_set(files, home.path(), "udp_port", 5000); }
    std::string allow() { return sync::firewall_allow(files, home.path()); }
    bool present() { return sync::firewall_rule_present(files, home.path()); }
    std::optional<std::string> answer() { return sync::firewall_state_read(files, home.path()); }
    std::string status() { return sync::firewall_status(present(), answer()).dump(); }
};

const std::string kScript =
    "firewall-cmd --zone=\"$1\" --add-port=\"$2\" && firewall-cmd --permanent --zone=\"$1\" --add-port=\"$2\"";

}  // namespace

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
}

TEST(Firewall, WithoutFirewalldTheRuleCountsAsPresentAndNothingIsRun) {
    FirewalldBus bus("public", false);
    FakePkexec pkexec("0");
    Device d;
    EXPECT_TRUE(d.present());
    EXPECT_EQ(d.allow(), "allowed");
    EXPECT_EQ(d.answer(), "allowed");
    EXPECT_TRUE(pkexec.calls().empty());
}

TEST(Firewall, AllowNeedsAValidPortAndStartsNothingWithout) {
    FirewalldBus bus("public");
    FakePkexec pkexec("run");
    const Json bad_ports[] = {Json(), Json(-1), Json(5.5), Json(70000), Json("5000"), Json(65536)};
    for (const auto& port : bad_ports) {
        test::TempFolder home;
        sync::DeviceFiles files;
        if (!port.is_null()) sync::device_file_set(files, home.path(), "udp_port", port);
        EXPECT_EQ(error_of([&] { sync::firewall_allow(files, home.path()); }), sync::kDirectNotStartedText) << port;
        EXPECT_EQ(sync::firewall_state_read(files, home.path()), std::nullopt);
        // No port of ours is open while direct sync has none.
        EXPECT_FALSE(sync::firewall_rule_present(files, home.path())) << port;
    }
    EXPECT_TRUE(pkexec.calls().empty());
    EXPECT_TRUE(bus.firewall_cmd_runs().empty());
}

TEST(Firewall, AllowOpensThePortInBothConfigurationsThroughOnePrompt) {
    FirewalldBus bus("public");
    FakePkexec pkexec("run");
    Device d;
    EXPECT_EQ(d.status(), R"({"offer":true,"choice":null})");
    EXPECT_EQ(d.allow(), "allowed");
    EXPECT_EQ(d.answer(), "allowed");
    const std::vector<std::vector<std::string>> prompts{
        {test::kPkexecOption, platform::system_program("sh"), "-c", kScript, "sh", "public", "5000/udp"}};
    EXPECT_EQ(pkexec.calls(), prompts);
    const std::vector<std::string> runs{"--zone=public --add-port=5000/udp", "--permanent --zone=public --add-port=5000/udp"};
    EXPECT_EQ(bus.firewall_cmd_runs(), runs);
    EXPECT_TRUE(d.present());
    EXPECT_EQ(d.status(), R"({"offer":false,"choice":"allowed"})");
}

TEST(Firewall, TheAllowOutcomes) {
    const struct {
        const char* pkexec;
        const char* firewall_cmd;  // its FAKE_FIREWALL_CMD, "" to do the work
        std::string result;        // the answer, or the failure text
        std::string recorded;      // the answer afterwards ("not_now" was recorded before)
        int firewall_cmd_runs;
    } cases[] = {
        {"run", "", "allowed", "allowed", 2},
        {"126", "", "declined", "declined", 0},
        {"run", "1", "sh exited with code 1", "not_now", 1},
        {"run", "noop", sync::kRuleNotAddedText, "not_now", 2},
        {"127", "", platform::kElevationRefusedText, "not_now", 0},
    };
    for (const auto& c : cases) {
        FirewalldBus bus("public");
        FakePkexec pkexec(c.pkexec);
        test::ScopedEnvVar cmd("FAKE_FIREWALL_CMD", std::string(c.firewall_cmd));
        Device d;
        sync::firewall_answer_record(d.files, d.home.path(), "not_now");
        std::string result;
        try {
            result = d.allow();
        } catch (const std::exception& e) {
            result = e.what();
        }
        EXPECT_EQ(result, c.result) << c.pkexec << " " << c.firewall_cmd;
        EXPECT_EQ(d.answer(), c.recorded) << c.pkexec << " " << c.firewall_cmd;
        EXPECT_EQ(static_cast<int>(bus.firewall_cmd_runs().size()), c.firewall_cmd_runs) << c.pkexec << " " << c.firewall_cmd;
    }
}

TEST(Firewall, ADeclinedPromptIsOfferedAgainWhileThePortIsClosed) {
    FirewalldBus bus("public");
    FakePkexec pkexec("126");
    Device d;
    EXPECT_EQ(d.allow(), "declined");
    EXPECT_EQ(d.status(), R"({"offer":true,"choice":"declined"})");
}

TEST(Firewall, APortOpenedByHandIsTheRule) {
    for (const std::vector<std::string>& setup :
         {std::vector<std::string>{"port public 5000 udp"}, {"service qel 5000 udp", "enable public qel"}}) {
        FirewalldBus bus("public");
        for (const auto& line : setup) bus.tell(line);
        Device d;
        EXPECT_EQ(d.status(), R"({"offer":false,"choice":null})");
        std::atomic<bool> asked{false};
        int events = 0;
        sync::firewall_start_question(asked, d.files, d.home.path(), [&](std::string_view) { ++events; });
        EXPECT_EQ(events, 0);
    }
}

TEST(Firewall, AnAllowedRuleTheUserTookAwayIsNotOfferedAgain) {
    FirewalldBus bus("public");
    FakePkexec pkexec("run");
    Device d;
    EXPECT_EQ(d.allow(), "allowed");
    bus.tell("close public 5000 udp");
    EXPECT_FALSE(d.present());
    EXPECT_EQ(d.status(), R"({"offer":false,"choice":"allowed"})");
}

TEST(Firewall, TheStartQuestionIsRaisedOncePerRunAndOnlyWithoutRuleOrAnswer) {
    FirewalldBus bus("public");
    {
        Device d;
        std::atomic<bool> asked{false};
        std::vector<std::string> names;
        std::mutex names_lock;
        const auto emit = [&](std::string_view name) {
            std::lock_guard hold(names_lock);
            names.emplace_back(name);
        };
        // Two starts at the same moment, then a third.
        auto a = std::async(std::launch::async, [&] { sync::firewall_start_question(asked, d.files, d.home.path(), emit); });
        auto b = std::async(std::launch::async, [&] { sync::firewall_start_question(asked, d.files, d.home.path(), emit); });
        a.get();
        b.get();
        sync::firewall_start_question(asked, d.files, d.home.path(), emit);
        EXPECT_EQ(names, std::vector<std::string>{"sync://firewall"});
    }
    {
        // An answer already given (Not now) raises nothing, and the run's one question is used up.
        Device d;
        sync::firewall_answer_record(d.files, d.home.path(), "not_now");
        std::atomic<bool> asked{false};
        int events = 0;
        const auto emit = [&](std::string_view) { ++events; };
        sync::firewall_start_question(asked, d.files, d.home.path(), emit);
        EXPECT_TRUE(asked.load());
        EXPECT_EQ(events, 0);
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
