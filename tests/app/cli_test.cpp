// The application's command-line options, the piped password's first line, the launch record
// the page takes once, and the report lines with the log's one rotation per process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;
using app::CliLaunch;

TEST(Cli, ParsesTheApplicationsOwnOptions) {
    // A separate "--account" takes the next argument as its value even when that looks like an
    // option, so "--tray" becomes the account and the tray flag stays off. The last "--account"
    // wins: one with nothing after it clears the earlier "alice". Values are trimmed, and an empty
    // one counts as none.
    struct Case {
        std::vector<std::string> args;
        CliLaunch want;
    } cases[] = {
        {{"prog"}, {}},
        {{"prog", "--tray", "--password-stdin"}, {true, std::nullopt, true}},
        {{"prog", "--account", "--tray"}, {false, "--tray", false}},
        {{"prog", "--account=alice", "--account"}, {false, std::nullopt, false}},
        {{"prog", "--account="}, {}},
        {{"prog", "--account", "  bob \t"}, {false, "bob", false}},
        {{"prog", "--account", "a", "--account=b"}, {false, "b", false}},
        {{"prog", "--TRAY", "--tray=1", "-tray", "card.png"}, {}},
        {{"--tray"}, {}},  // the program path is not an option
    };
    for (const auto& c : cases) EXPECT_EQ(app::parse_cli_options(c.args), c.want) << c.args.back();
    // Comparing the dumped text also fixes the key order and demands an explicit null for a
    // missing account.
    EXPECT_EQ(CliLaunch{}.to_json().dump(), R"({"tray":false,"account":null,"passwordStdin":false})");
    EXPECT_EQ((CliLaunch{true, "a", true}).to_json().dump(), R"({"tray":true,"account":"a","passwordStdin":true})");
}

TEST(Cli, ThePipedPasswordIsItsFirstLine) {
    struct Case {
        std::string input;
        std::string want;
    } cases[] = {
        {"secret", "secret"},
        {"secret\r\nnext\n", "secret"},
        {"\xEF\xBB\xBFsecret\n", "secret"},
        {"\xEF\xBB\xBF", ""},
        {"\xEF\xBB", "\xEF\xBB"},  // too short to be the mark
        {"\nsecret", ""},
        {"a\r\r\n", "a\r"},
    };
    // The length is passed apart from the buffer, so the zero padding must not end up in the
    // password. Only one carriage return before the newline belongs to the line ending, hence
    // "a\r\r\n" keeps its first.
    for (const auto& c : cases) {
        std::vector<std::uint8_t> buffer(4096, 0);
        std::copy(c.input.begin(), c.input.end(), buffer.begin());
        const auto got = app::password_from_input(buffer, c.input.size());
        EXPECT_EQ(std::string(got.begin(), got.end()), c.want);
        // The call must wipe the whole buffer, including the text after the first line, so that no
        // copy of the password stays behind in it.
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](auto b) { return b == 0; }));
    }
}

TEST(Cli, TheLaunchRecordIsTakenOnceAndReportsNeedOptions) {
    test::TempFolder dir;
    {
        app::CliState plain(dir.path());
        // A record equal to the defaults means no option was given, which keeps reports from being
        // written.
        plain.store({});
        app::cli_report(plain, "not written");
        EXPECT_FALSE(std::filesystem::exists(dir / "cli.log"));
        EXPECT_EQ(app::cli_launch_take(plain)["tray"], false);
    }
    app::CliState cli(dir.path());
    cli.store({false, "alice", true});
    cli.store({true, std::nullopt, false});  // the first record stays
    EXPECT_EQ(app::cli_launch_take(cli).dump(), R"({"tray":false,"account":"alice","passwordStdin":true})");
    // Once taken, the record reads as the defaults, yet the reports below are still written:
    // taking it does not switch them off.
    EXPECT_EQ(app::cli_launch_take(cli).dump(), R"({"tray":false,"account":null,"passwordStdin":false})");

    testing::internal::CaptureStdout();
    app::cli_report(cli, "  unlocked \n\t account   alice ");
    // A report is cut to 600 characters, and in the one before it runs of whitespace shrink to
    // single spaces with the ends trimmed.
    app::cli_report(cli, std::string(1000, 'x'));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Qel Vevu: unlocked account alice\nQel Vevu: " + std::string(600, 'x') + "\n");
    const std::string log = test::read_file(dir / "cli.log");
    const auto first = log.substr(0, log.find('\n'));
    // Only the length of the time stamp can be checked, as its value depends on the clock: 25
    // characters up to the text, then 22 of text.
    EXPECT_EQ(first.size(), std::string("2026-01-01 00:00:00 UTC  unlocked account alice").size()) << first;
    EXPECT_TRUE(first.ends_with(" UTC  unlocked account alice")) << first;
}

TEST(Cli, TheLogIsRotatedAtTheFirstReportWhenLargerThanTheLimit) {
    // The limit itself is still allowed: 262144 bytes stay, one byte more is moved aside.
    for (const std::uintmax_t size : {262144u, 262145u}) {
        test::TempFolder dir;
        test::write_file(dir / "cli.log", std::string(size, 'o'));
        // Both reports go through one object. In the 262144 case the first report pushes the log
        // over the limit, and the second must still not rotate it.
        app::CliReports reports(dir.path());
        testing::internal::CaptureStdout();
        reports.write("one");
        reports.write("two");
        testing::internal::GetCapturedStdout();
        const bool rotated = size > 262144;
        EXPECT_EQ(std::filesystem::exists(dir / "cli.log.old"), rotated) << size;
        const auto log = test::read_file(dir / "cli.log");
        // Without rotation the log grows past its starting size; after it, the new file holds just
        // two short lines.
        EXPECT_EQ(log.size() > size, !rotated) << size;
        EXPECT_TRUE(log.ends_with("  two\n"));
    }
}
