// tray.json read leniently but never half-trusted, and the start-hidden decision.
#include <gtest/gtest.h>

#include "app/cli.hpp"
#include "app/tray_options.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;
using app::TrayOptions;

// One bad part discards the whole file: a value that is not a boolean, a repeated key or text
// after the object gives no options at all, not the half that could be read. A missing key counts
// as false and unknown keys are ignored, so {"closeToTray":true} gives {true, false}.
TEST(TrayOptions, TheFileReadsAsTwoBooleansOrAsAbsent) {
    struct Case {
        std::string text;
        std::optional<TrayOptions> want;
    } cases[] = {
        {R"({"closeToTray":true,"startHidden":false})", TrayOptions{true, false}},
        {R"({"closeToTray":true})", TrayOptions{true, false}},
        {R"({"startHidden":true,"other":5})", TrayOptions{false, true}},
        {R"({"closeToTray":"yes"})", std::nullopt},
        {R"({"closeToTray":true,"closeToTray":false})", std::nullopt},
        {R"({"closeToTray":true} x)", std::nullopt},
        {R"([true])", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app::parse_tray_options(c.text), c.want) << c.text;
}

// --tray hides the window by itself, while --hidden does so only if the file has startHidden true.
// The second row starts visible but still ends with close_to_tray set, so the file's other option
// applies whatever the decision.
TEST(TrayOptions, StartHiddenNeedsTrayOrAnAutostartLaunchWithTheOption) {
    struct Case {
        std::string file;
        bool tray;
        std::vector<std::string> args;
        bool hidden;
        bool close_to_tray;
    } cases[] = {
        {R"({"startHidden":true})", false, {"p", "--hidden"}, true, false},
        {R"({"startHidden":false,"closeToTray":true})", false, {"p", "--hidden"}, false, true},
        {R"({"startHidden":true})", false, {"p"}, false, false},
        {R"({"startHidden":false})", true, {"p", "--tray"}, true, false},
        {"damaged", false, {"p", "--hidden"}, false, false},
    };
    for (const auto& c : cases) {
        // A new folder and new flags for each row keep one row's close_to_tray out of the next.
        test::TempFolder dir;
        test::write_file(dir / "tray.json", c.file);
        app::TrayFlags flags(dir.path());
        app::CliState cli(dir.path());
        cli.store(app::parse_cli_options(c.args));
        EXPECT_EQ(app::start_hidden_check(flags, cli, c.args), c.hidden) << c.file;
        // A --tray start does not read the file.
        EXPECT_EQ(flags.close_to_tray.load(), c.close_to_tray) << c.file;
    }
}
