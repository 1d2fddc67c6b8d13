#pragma once
// The application's own command-line options (--tray, --account, --password-stdin), the
// once-per-process launch record the page takes, the piped password reader and the report
// lines written back to the launching terminal and to `cli.log`.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovik::core {
class Runtime;
}

namespace ovik::app {

struct CliLaunch {
    bool tray = false;
    std::optional<std::string> account;
    bool password_stdin = false;

    bool has_options() const { return tray || account || password_stdin; }
    nlohmann::ordered_json to_json() const;
    bool operator==(const CliLaunch&) const = default;
};

// `args` starts with the program path. Exact, case-sensitive options; the argument after
// "--account" is its value whatever it looks like; the account is trimmed, empty is absent.
CliLaunch parse_cli_options(const std::vector<std::string>& args);

// Where report lines go: standard output (as "Qel Vevu: <message>") and `cli.log` in `log_dir`,
// which is rotated to `cli.log.old` at the first report of the process when it is larger than
// 256 KiB.
class CliReports {
public:
    explicit CliReports(std::filesystem::path log_dir) : log_dir_(std::move(log_dir)) {}
    void write(std::string_view message);

private:
    std::filesystem::path log_dir_;
    std::atomic<bool> rotated_{false};
    std::mutex mutex_;
};

// The launch record of this process, stored once and handed to the page once.
class CliState {
public:
    static constexpr std::string_view state_key = "state";

    explicit CliState(std::filesystem::path log_dir) : reports(std::move(log_dir)) {}

    // Stores `launch` unless a record is already stored.
    void store(const CliLaunch& launch);
    std::optional<CliLaunch> record() const;
    // The record the first time, afterwards (or with none stored) the empty record.
    CliLaunch take();

    CliReports reports;

private:
    mutable std::mutex mutex_;
    std::optional<CliLaunch> record_;
    std::atomic<bool> taken_{false};
};

// The first line of a piped password: bytes before the first line feed (at most 4096 read),
// one trailing carriage return and a leading UTF-8 byte-order mark dropped. The buffer is wiped.
std::vector<std::uint8_t> password_from_input(std::vector<std::uint8_t>& buffer, std::size_t length);

// Parses the options, starts the password reader (only with --password-stdin and a standard
// input that is not a terminal) and stores the launch record.
void start_cli_sign_in(CliState& cli, core::Runtime& runtime, const std::vector<std::string>& args);

// The text a later launch with options prints before it hands over; none without options.
std::optional<std::string> already_running_text(const CliLaunch& launch);

// The commands.
nlohmann::ordered_json cli_launch_take(CliState& cli);
void cli_report(CliState& cli, const std::string& line);

}  // namespace ovik::app
