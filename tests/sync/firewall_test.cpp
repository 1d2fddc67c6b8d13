// The direct-sync firewall rule on firewalld: against the stand-ins for firewalld and polkit
// on a private system bus, the stand-in pkexec and the stand-in firewall-cmd.
#include <unistd.h>

#include <filesystem>
#include <fstream>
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
using ovik::test::FirewalldPolicy;
using Json = nlohmann::json;

namespace {

// A device folder whose direct sync has the UDP port 5000, and the folder of root's records
// (the tests run as root, as the elevated run does).
struct Device {
    test::TempFolder home;
    test::TempFolder root;
    std::filesystem::path records = root / "records";
    sync::DeviceFiles files;
    Device() { sync::device_file_set(files, home.path(), "udp_port", 5000); }
    std::string allow() { return sync::firewall_allow(files, home.path(), records); }
    // Root's record of what this account's allow opened ("" when none).
    std::string root_record() const {
        const auto file = records / std::to_string(::getuid());
        return std::filesystem::exists(file) ? test::read_file(file) : "";
    }
    void root_record_set(const std::string& line) {
        std::filesystem::create_directories(records);
        test::put_file(records / std::to_string(::getuid()), line);
    }
    bool present() { return sync::firewall_rule_present(files, home.path()); }
    std::optional<std::string> answer() { return sync::firewall_state_read(files, home.path()); }
    std::string status() { return sync::firewall_status(present(), answer()).dump(); }
};

std::string sh() { return platform::system_program("sh").string(); }
std::string fake_firewall_cmd() { return std::string(OVIK_FAKES_DIR) + "/bin/firewall-cmd"; }

// The argument list the stand-in prompt records for one elevated run of `program`.
std::vector<std::string> elevated(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), {test::kPkexecOption, program});
    return args;
}

// The one elevated run of an allow in `zone`, but for its script (args[3]).
void expect_one_open_run(const FakePkexec& pkexec, const std::string& zone, const Device& d) {
    const auto calls = pkexec.calls();
    ASSERT_EQ(calls.size(), 1u);
    auto run = calls[0];
    ASSERT_GE(run.size(), 4u);
    run[3] = "<script>";
    EXPECT_EQ(run, elevated(sh(), {"-c", "<script>", "sh", fake_firewall_cmd(), zone, "5000/udp", d.records.string(),
                                   platform::system_program("mkdir"), platform::system_program("mv")}));
}

// An allow's runs of firewall-cmd: whether the port is open already, opening it, and root's check.
const std::vector<std::string> kOpenRuns{
    "--zone=public --query-port=5000/udp", "--permanent --zone=public --query-port=5000/udp",
    "--zone=public --add-port=5000/udp",   "--permanent --zone=public --add-port=5000/udp",
    "--zone=public --query-port=5000/udp", "--permanent --zone=public --query-port=5000/udp"};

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

TEST(Firewall, WithoutFirewalldTheRuleCountsAsPresentButAnAllowRecordsNothing) {
    Device d;
    {
        // firewalld is restarting: nobody owns its name.
        FirewalldBus bus("public", false);
        FakePkexec pkexec("0");
        EXPECT_TRUE(d.present());
        EXPECT_EQ(error_of([&] { d.allow(); }), sync::kNoFirewalldText);
        EXPECT_EQ(d.answer(), std::nullopt);
        EXPECT_TRUE(pkexec.calls().empty());
    }
    // Back with the port closed: the rule is offered again.
    FirewalldBus bus("public");
    EXPECT_EQ(d.status(), R"({"offer":true,"choice":null})");
}

TEST(Firewall, AllowNeedsAValidPortAndStartsNothingWithout) {
    FirewalldBus bus("public");
    FakePkexec pkexec("run");
    // Port 0 names no port: opening it would let the whole range in.
    const Json bad_ports[] = {Json(), Json(-1), Json(0), Json(5.5), Json(70000), Json("5000"), Json(65536)};
    for (const auto& port : bad_ports) {
        test::TempFolder home;
        sync::DeviceFiles files;
        if (!port.is_null()) sync::device_file_set(files, home.path(), "udp_port", port);
        EXPECT_EQ(error_of([&] { sync::firewall_allow(files, home.path(), home / "records"); }), sync::kDirectNotStartedText)
            << port;
        EXPECT_EQ(sync::firewall_state_read(files, home.path()), std::nullopt);
        // No port of ours is open while direct sync has none.
        EXPECT_FALSE(sync::firewall_rule_present(files, home.path())) << port;
    }
    EXPECT_TRUE(pkexec.calls().empty());
    EXPECT_TRUE(bus.firewall_cmd_runs().empty());
}

TEST(Firewall, AllowOpensThePortInBothConfigurationsAndRootChecksItThroughOnePrompt) {
    // A user who may not read firewalld's configuration (Debian's default policy): only the
    // elevated run can tell whether the port is open.
    FirewalldBus bus("public", true, FirewalldPolicy::server);
    FakePkexec pkexec("run");
    Device d;
    EXPECT_EQ(d.status(), R"({"offer":true,"choice":null})");
    EXPECT_EQ(d.allow(), "allowed");
    EXPECT_EQ(d.answer(), "allowed");
    expect_one_open_run(pkexec, "public", d);
    EXPECT_EQ(bus.firewall_cmd_runs(), kOpenRuns);
    EXPECT_EQ(d.root_record(), "public 5000/udp yes yes\n");
    EXPECT_EQ(bus.ask("ports runtime public"), "ports 5000/udp");
    EXPECT_EQ(bus.ask("ports permanent public"), "ports 5000/udp");
    EXPECT_EQ(d.status(), R"({"offer":false,"choice":"allowed"})");
    // Nothing on the way raised a password dialog.
    EXPECT_EQ(bus.polkit_line(std::chrono::milliseconds(100)), "");
}

TEST(Firewall, APortAlreadyOpenInOneConfigurationIsOpenedInTheOther) {
    FirewalldBus bus("public");
    FakePkexec pkexec("run");
    bus.tell("port public 5000 udp");  // by hand, until the next reload
    Device d;
    EXPECT_EQ(d.allow(), "allowed");
    EXPECT_EQ(bus.firewall_cmd_runs(), kOpenRuns);
    bus.tell("reload");
    EXPECT_EQ(bus.ask("ports runtime public"), "ports 5000/udp");
}

TEST(Firewall, TheElevatedProgramsAreNamedByTheirFullPathsNeverThroughThePath) {
    // A folder of the user's first on the PATH, with an sh and a firewall-cmd of its own.
    test::TempFolder folder;
    const std::filesystem::path own = folder.path();
    const auto marker = own / "ran";
    for (const char* name : {"sh", "firewall-cmd"}) {
        const auto path = own / name;
        std::ofstream(path) << "#!/bin/sh\ntouch '" << marker.string() << "'\nexit 0\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    test::ScopedEnvVar path("PATH", own.string() + ":/usr/bin:/bin");
    FirewalldBus bus("public");
    FakePkexec pkexec("run");
    Device d;
    EXPECT_EQ(d.allow(), "allowed");
    ASSERT_EQ(pkexec.calls().size(), 1u);
    const auto run = pkexec.calls()[0];
    EXPECT_TRUE(std::filesystem::path(run[1]).is_absolute()) << run[1];
    EXPECT_EQ(run[5], fake_firewall_cmd());
    EXPECT_FALSE(std::filesystem::exists(marker));
    // No firewall-cmd in the system's folders: nothing to run, and no prompt.
    platform::system_program_dirs_set({own / "none"});
    EXPECT_EQ(error_of([&] { d.allow(); }), sync::kNoFirewallCmdText);
    EXPECT_EQ(pkexec.calls().size(), 1u);
}

TEST(Firewall, TheAllowOutcomes) {
    const struct {
        const char* pkexec;
        const char* firewall_cmd;  // its FAKE_FIREWALL_CMD, "" to do the work
        std::string result;        // the answer, or the failure text
        std::string recorded;      // the answer afterwards ("not_now" was recorded before)
        int firewall_cmd_runs;
    } cases[] = {
        {"run", "", "allowed", "allowed", 6},
        {"126", "", "declined", "declined", 0},
        {"run", "1", sh() + " exited with code 1", "not_now", 3},
        // firewalld, asked as root, does not hold the port in the running configuration, or
        // in the permanent one.
        {"run", "noop", sync::kRuleNotAddedText, "not_now", 5},
        {"run", "noop-permanent", sync::kRuleNotAddedText, "not_now", 6},
        {"127", "", platform::kElevationRefusedText, "not_now", 0},
        // firewall-cmd could not run: not the prompt's dismissal or refusal, whose codes these are.
        {"run", "126", sh() + " exited with code 4", "not_now", 1},
        {"run", "127", sh() + " exited with code 4", "not_now", 1},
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

TEST(Firewall, ANewPortTakesThePlaceOfTheOldRuleInTheSameStep) {
    FirewalldBus bus("public");
    FakePkexec pkexec("run");
    Device d;
    EXPECT_EQ(d.allow(), "allowed");
    EXPECT_EQ(sync::device_file_get(d.files, d.home.path(), sync::kFirewallRuleKey), Json({{"zone", "public"}, {"port", 5000}}));
    // Direct sync moved to another port: "allowed" was said of the old one, which lets nothing in here.
    sync::device_file_set(d.files, d.home.path(), "udp_port", 6000);
    EXPECT_EQ(d.status(), R"({"offer":true,"choice":null})");
    std::atomic<bool> asked{false};
    int events = 0;
    sync::firewall_start_question(asked, d.files, d.home.path(), [&](std::string_view) { ++events; });
    EXPECT_EQ(events, 1);

    EXPECT_EQ(d.allow(), "allowed");
    ASSERT_EQ(pkexec.calls().size(), 2u);
    const auto runs = bus.firewall_cmd_runs();
    ASSERT_EQ(runs.size(), 14u);
    EXPECT_EQ(std::vector<std::string>(runs.begin() + 6, runs.end()),
              (std::vector<std::string>{"--zone=public --remove-port=5000/udp", "--permanent --zone=public --remove-port=5000/udp",
                                        "--zone=public --query-port=6000/udp", "--permanent --zone=public --query-port=6000/udp",
                                        "--zone=public --add-port=6000/udp", "--permanent --zone=public --add-port=6000/udp",
                                        "--zone=public --query-port=6000/udp", "--permanent --zone=public --query-port=6000/udp"}));
    EXPECT_EQ(d.root_record(), "public 6000/udp yes yes\n");
    EXPECT_EQ(bus.ask("ports runtime public"), "ports 6000/udp");
    EXPECT_EQ(bus.ask("ports permanent public"), "ports 6000/udp");
    EXPECT_EQ(d.status(), R"({"offer":false,"choice":"allowed"})");
    EXPECT_EQ(sync::device_file_get(d.files, d.home.path(), sync::kFirewallRuleKey), Json({{"zone", "public"}, {"port", 6000}}));
}

TEST(Firewall, ThePortRootOpenedBeforeIsRemovedFromItsOwnZoneWhereverThatIs) {
    const struct {
        const char* record;                 // root's record of an earlier allow
        std::vector<std::string> removals;  // the firewall-cmd runs before those of the allow
    } cases[] = {
        // Another zone, where the port is open in the running configuration only: the permanent
        // removal finds nothing, which is no failure.
        {"home 5000/udp yes yes\n", {"--zone=home --remove-port=5000/udp", "--permanent --zone=home --remove-port=5000/udp"}},
        // Only the configuration root opened it in.
        {"home 5000/udp no yes\n", {"--permanent --zone=home --remove-port=5000/udp"}},
        // A zone that no longer exists holds nothing to remove.
        {"gone 4000/udp yes yes\n", {"--zone=gone --remove-port=4000/udp", "--permanent --zone=gone --remove-port=4000/udp"}},
        // A port that was open when root came to it, the same rule, or a record of nothing
        // (what a removal leaves): nothing goes.
        {"home 5000/udp no no\n", {}},
        {"public 5000/udp yes yes\n", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        FirewalldBus bus("public");
        FakePkexec pkexec("run");
        bus.tell("port home 5000 udp");
        Device d;
        d.root_record_set(c.record);
        EXPECT_EQ(d.allow(), "allowed");
        auto expected = c.removals;
        expected.insert(expected.end(), kOpenRuns.begin(), kOpenRuns.end());
        EXPECT_EQ(bus.firewall_cmd_runs(), expected);
        const bool from_home = std::string(c.record).starts_with("home 5000/udp yes");
        EXPECT_EQ(bus.ask("ports runtime home"), from_home ? "ports" : "ports 5000/udp");
        EXPECT_EQ(bus.ask("ports permanent public"), "ports 5000/udp");
        // What root opened now: a port it found open in a configuration is not its own there,
        // unless its record said so already.
        EXPECT_EQ(d.root_record(), "public 5000/udp yes yes\n");
    }
}

// The device file is the user's to write: whatever it says root opened, and whichever port it
// names for direct sync, root removes only a port it opened itself.
TEST(Firewall, APortTheProgramDidNotOpenIsNeverRemoved) {
    const auto both_open = [](FirewalldBus& bus) {
        return bus.ask("ports runtime public") == "ports 5000/udp 53/udp" &&
               bus.ask("ports permanent public") == "ports 5000/udp 53/udp";
    };
    {
        SCOPED_TRACE("the device file names another program's port as the rule opened before");
        FirewalldBus bus("public");
        bus.tell("port public 53 udp");
        bus.tell("keep public 53 udp");
        FakePkexec pkexec("run");
        Device d;
        sync::device_file_set(d.files, d.home.path(), sync::kFirewallRuleKey, {{"zone", "public"}, {"port", 53}});
        EXPECT_EQ(d.allow(), "allowed");
        EXPECT_EQ(bus.firewall_cmd_runs(), kOpenRuns);
        EXPECT_TRUE(both_open(bus));
    }
    {
        SCOPED_TRACE("direct sync's port set to another program's, allowed, then moved on");
        FirewalldBus bus("public");
        bus.tell("port public 53 udp");
        bus.tell("keep public 53 udp");
        FakePkexec pkexec("run");
        Device d;
        sync::device_file_set(d.files, d.home.path(), "udp_port", 53);
        EXPECT_EQ(d.allow(), "allowed");
        EXPECT_EQ(d.root_record(), "public 53/udp no no\n");
        sync::device_file_set(d.files, d.home.path(), "udp_port", 5000);
        EXPECT_EQ(d.allow(), "allowed");
        for (const auto& run : bus.firewall_cmd_runs()) EXPECT_EQ(run.find("remove"), std::string::npos) << run;
        EXPECT_TRUE(both_open(bus));
    }
}

TEST(Firewall, AnAllowedAnswerCountsOnlyForThePortItOpened) {
    const struct {
        Json rule;  // kFirewallRuleKey, null for none
        const char* answer;
        std::optional<std::string> read;  // with udp_port 5000
    } cases[] = {
        {{{"zone", "public"}, {"port", 5000}}, "allowed", "allowed"},
        {{{"zone", "home"}, {"port", 5000}}, "allowed", "allowed"},  // the port is what direct sync asks for
        {{{"zone", "public"}, {"port", 6000}}, "allowed", std::nullopt},
        {nullptr, "allowed", std::nullopt},  // which port it opened is not known
        {{{"zone", 3}, {"port", 5000}}, "allowed", std::nullopt},
        {{{"zone", "public"}, {"port", 6000}}, "declined", "declined"},
        {nullptr, "not_now", "not_now"},
    };
    for (const auto& c : cases) {
        Device d;
        sync::device_file_set(d.files, d.home.path(), sync::kFirewallRuleKey, c.rule);
        sync::firewall_answer_record(d.files, d.home.path(), c.answer);
        EXPECT_EQ(d.answer(), c.read) << c.rule << " " << c.answer;
    }
}

TEST(Firewall, WithoutPolkitTheAllowSaysTheAuthorizationServiceIsMissingBeforeAnyPrompt) {
    // With no polkit on the bus firewalld lets only root in, and pkexec could not ask either.
    FirewalldBus bus("public", true, FirewalldPolicy::none);
    FakePkexec pkexec("run");
    Device d;
    EXPECT_EQ(error_of([&] { d.allow(); }), sync::kNoPolkitText);
    EXPECT_TRUE(pkexec.calls().empty());
    EXPECT_EQ(d.answer(), std::nullopt);
    EXPECT_EQ(d.status(), R"({"offer":true,"choice":null})");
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

TEST(Firewall, WhereTheConfigurationCannotBeReadTheRuleIsAskedForOnceWithoutADialog) {
    // The port is open, but this user may not read it without an administrator's password.
    FirewalldBus bus("public", true, FirewalldPolicy::server);
    bus.tell("port public 5000 udp");
    Device d;
    EXPECT_FALSE(d.present());
    EXPECT_EQ(d.status(), R"({"offer":true,"choice":null})");
    std::atomic<bool> asked{false};
    int events = 0;
    for (int i = 0; i < 2; ++i) sync::firewall_start_question(asked, d.files, d.home.path(), [&](std::string_view) { ++events; });
    EXPECT_EQ(events, 1);
    // No reading call reached firewalld, and polkit was never asked to open a dialog.
    EXPECT_EQ(bus.ask("calls"), "calls");
    EXPECT_EQ(bus.polkit_line(std::chrono::milliseconds(100)), "");
    sync::firewall_answer_record(d.files, d.home.path(), "not_now");
    EXPECT_EQ(d.status(), R"({"offer":true,"choice":"not_now"})");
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
