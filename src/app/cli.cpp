#include "app/cli.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "vault/cli_password.hpp"

namespace fs = std::filesystem;

namespace ovik::app {
namespace {

constexpr std::size_t kPasswordBuffer = 4096;
constexpr std::uintmax_t kLogRotateBytes = 262144;
constexpr std::size_t kReportChars = 600;

std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

// The words of `line` joined by single spaces.
std::string collapse_space(std::string_view line) {
    const std::string text = core::utf8_lossy(line);
    std::string out;
    bool gap = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t cp = core::next_code_point_lenient(text, i);
        if (core::is_unicode_space(cp)) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out.push_back(' ');
        gap = false;
        out.append(text, start, i - start);
    }
    return out;
}

// The reader of a piped standard input: a pipe is read on the I/O loop (it may never be
// closed), a regular file at once on the blocking pool.
struct PasswordReader {
    std::promise<vault::PasswordBytes> promise;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kPasswordBuffer, 0);
    std::size_t have = 0;
    bool done() const {
        if (have == buffer.size()) return true;
        for (std::size_t i = 0; i < have; ++i)
            if (buffer[i] == '\n') return true;
        return false;
    }
    void finish() { promise.set_value(vault::PasswordBytes(password_from_input(buffer, have))); }
    ~PasswordReader() { core::wipe(buffer.data(), buffer.size()); }
};

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): runtime outlives the runtime's tasks
core::Task<void> read_piped_password(int fd, std::shared_ptr<PasswordReader> reader, core::Runtime& runtime) {
    // Shared with the stop callback, which may run after this frame has gone.
    auto in = std::make_shared<boost::asio::posix::stream_descriptor>(co_await boost::asio::this_coro::executor, fd);
    core::CancelOnStop stop(runtime.stop_token(), in->get_executor(), [in] {
        boost::system::error_code ignored;
        in->close(ignored);
    });
    while (!reader->done()) {
        boost::system::error_code ec;
        const std::size_t n = co_await in->async_read_some(
            boost::asio::buffer(reader->buffer.data() + reader->have, reader->buffer.size() - reader->have),
            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        reader->have += n;
        // Stopped before the input ended: no password (the promise breaks).
        if (ec == boost::asio::error::operation_aborted) co_return;
        if (ec) break;
    }
    reader->finish();
}

void read_file_password(int fd, PasswordReader& reader) {
    while (!reader.done()) {
        const ssize_t n = ::read(fd, reader.buffer.data() + reader.have, reader.buffer.size() - reader.have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reader.have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    reader.finish();
}

}  // namespace

nlohmann::ordered_json CliLaunch::to_json() const {
    nlohmann::ordered_json j;
    j["tray"] = tray;
    j["account"] = account ? nlohmann::ordered_json(*account) : nlohmann::ordered_json(nullptr);
    j["passwordStdin"] = password_stdin;
    return j;
}

CliLaunch parse_cli_options(const std::vector<std::string>& args) {
    CliLaunch out;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--tray") {
            out.tray = true;
        } else if (arg == "--password-stdin") {
            out.password_stdin = true;
        } else if (arg == "--account") {
            if (i + 1 < args.size()) {
                out.account = args[++i];
            } else {
                out.account.reset();
            }
        } else if (arg.starts_with("--account=")) {
            out.account = arg.substr(10);
        }
    }
    if (out.account) {
        if (core::valid_utf8(*out.account)) out.account = std::string(core::trim_unicode_space(*out.account));
        if (out.account->empty()) out.account.reset();
    }
    return out;
}

void CliReports::write(std::string_view message) {
    std::lock_guard lock(mutex_);
    std::cout << "Qel Vevu: " << message << "\n" << std::flush;
    std::error_code ec;
    fs::create_directories(log_dir_, ec);
    if (ec) return;
    const fs::path log = log_dir_ / "cli.log";
    if (!rotated_.exchange(true)) {
        const auto size = fs::file_size(log, ec);
        if (!ec && size > kLogRotateBytes) fs::rename(log, log_dir_ / "cli.log.old", ec);
    }
    std::ofstream out(log, std::ios::app | std::ios::binary);
    if (!out) return;
    out << utc_stamp() << "  " << message << "\n";
}

void CliState::store(const CliLaunch& launch) {
    std::lock_guard lock(mutex_);
    if (!record_) record_ = launch;
}

std::optional<CliLaunch> CliState::record() const {
    std::lock_guard lock(mutex_);
    return record_;
}

CliLaunch CliState::take() {
    if (taken_.exchange(true)) return {};
    return record().value_or(CliLaunch{});
}

std::vector<std::uint8_t> password_from_input(std::vector<std::uint8_t>& buffer, std::size_t length) {
    std::size_t end = 0;
    while (end < length && buffer[end] != '\n') ++end;
    if (end > 0 && buffer[end - 1] == '\r') --end;
    std::size_t begin = 0;
    if (end > 2 && buffer[0] == 0xEF && buffer[1] == 0xBB && buffer[2] == 0xBF) begin = 3;
    std::vector<std::uint8_t> out(buffer.begin() + static_cast<std::ptrdiff_t>(begin),
                                  buffer.begin() + static_cast<std::ptrdiff_t>(end));
    core::wipe(buffer.data(), buffer.size());
    return out;
}

void start_cli_sign_in(CliState& cli, core::Runtime& runtime, const std::vector<std::string>& args) {
    const CliLaunch launch = parse_cli_options(args);
    if (launch.password_stdin && ::isatty(STDIN_FILENO) == 0) {
        const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) {
            auto reader = std::make_shared<PasswordReader>();
            vault::cli_password_expect(reader->promise.get_future());
            struct stat st {};
            if (::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
                runtime.post_blocking([fd, reader] { read_file_password(fd, *reader); });
            } else {
                runtime.spawn("password reader", read_piped_password(fd, reader, runtime));
            }
        }
    }
    cli.store(launch);
}

std::optional<std::string> already_running_text(const CliLaunch& launch) {
    if (!launch.has_options()) return std::nullopt;
    if (launch.tray)
        return "Qel Vevu is already running, so this launch did nothing. Its --account and --password-stdin were not used.";
    return "Qel Vevu is already running, so this launch brought its window forward. Its --account and --password-stdin were not used.";
}

nlohmann::ordered_json cli_launch_take(CliState& cli) { return cli.take().to_json(); }

void cli_report(CliState& cli, const std::string& line) {
    const auto record = cli.record();
    if (!record || !record->has_options()) return;
    const std::string text = collapse_space(line);
    cli.reports.write(core::utf8_prefix(text, kReportChars));
}

}  // namespace ovik::app
