#include "app/crash_log.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "platform/paths.hpp"

namespace ovik::app {
namespace {

constexpr char kHeadStart[] = "\n==== panic @ unix ";
// The version here is part of the fixed text, not the running version.
constexpr char kHeadEnd[] = " (v1.1.5) ====\n";
constexpr int kMaxFrames = 64;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Everything the signal handler needs is prepared at install time: in the handler only
// async-signal-safe calls run (plus backtrace, which is preloaded so it does not allocate).
struct SignalPath {
    bool ready = false;
    char dir[PATH_MAX] = {};
    char file[PATH_MAX + 16] = {};
    int pipe_read = -1;  // backtrace_symbols_fd writes here, the handler reads it back
    int pipe_write = -1;
    struct sigaction previous[std::size(kFatalSignals)] = {};
};

SignalPath g_signal;
char g_signal_block[96 * 1024];
alignas(16) char g_alt_stack[64 * 1024];
std::atomic_flag g_signal_busy = ATOMIC_FLAG_INIT;
// Set once the terminate handler has written its block: the abort that follows is the same
// failure and writes no second block.
std::atomic<bool> g_terminate_wrote{false};
std::terminate_handler g_previous_terminate = nullptr;

bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// mkdir -p with owner-only folders; async-signal-safe. Failures are left to the open.
void make_dirs(const char* path) {
    char buf[PATH_MAX];
    const std::size_t len = std::strlen(path);
    if (len == 0 || len >= sizeof buf) return;
    std::memcpy(buf, path, len + 1);
    for (std::size_t i = 1; i <= len; ++i) {
        if (buf[i] == '/' || buf[i] == '\0') {
            const char saved = buf[i];
            buf[i] = '\0';
            ::mkdir(buf, 0700);
            buf[i] = saved;
        }
    }
}

// One O_APPEND write of the whole block, so blocks of concurrent failures never interleave.
void append_to_file(const char* dir, const char* file, const char* block, std::size_t n) {
    make_dirs(dir);
    const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    write_all(fd, block, n);
    ::close(fd);
}

std::string stack_trace() {
    void* frames[kMaxFrames];
    const int n = ::backtrace(frames, kMaxFrames);
    std::string out;
    if (char** symbols = ::backtrace_symbols(frames, n)) {
        for (int i = 0; i < n; ++i) {
            if (i > 0) out += '\n';
            out += symbols[i];
        }
        std::free(symbols);
    }
    return out;
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        default: return "unknown";
    }
}

struct BlockWriter {
    char* p;
    char* end;
    void put(const char* s, std::size_t n) {
        const std::size_t room = static_cast<std::size_t>(end - p);
        if (n > room) n = room;
        std::memcpy(p, s, n);
        p += n;
    }
    void put(const char* s) { put(s, std::strlen(s)); }
    void put_number(std::uint64_t v) {
        char digits[24];
        int i = 0;
        do {
            digits[i++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (i > 0) put(&digits[--i], 1);
    }
};

void write_signal_block(int sig) {
    BlockWriter w{g_signal_block, g_signal_block + sizeof g_signal_block};
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    w.put(kHeadStart);
    w.put_number(now.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(now.tv_sec));
    w.put(kHeadEnd);
    w.put("fatal signal ");
    w.put_number(static_cast<std::uint64_t>(sig));
    w.put(" (");
    w.put(signal_name(sig));
    w.put(")\n");

    void* frames[kMaxFrames];
    const int n = ::backtrace(frames, kMaxFrames);
    char scratch[512];
    while (::read(g_signal.pipe_read, scratch, sizeof scratch) > 0) {
    }  // whatever an earlier, survived signal left behind
    ::backtrace_symbols_fd(frames, n, g_signal.pipe_write);
    for (;;) {
        const std::size_t room = static_cast<std::size_t>(w.end - w.p);
        if (room <= 1) break;
        const ssize_t r = ::read(g_signal.pipe_read, w.p, room - 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        w.p += r;
    }
    if (w.p > g_signal_block && w.p[-1] == '\n') --w.p;
    w.put("\n");
    append_to_file(g_signal.dir, g_signal.file, g_signal_block, static_cast<std::size_t>(w.p - g_signal_block));
}

void on_fatal_signal(int sig) {
    const int saved_errno = errno;
    // Two threads failing at once: the second waits (a while) for the first, which normally
    // ends the process.
    for (int i = 0; i < 200 && g_signal_busy.test_and_set(std::memory_order_acquire); ++i) {
        struct timespec ts {0, 10 * 1000 * 1000};
        ::nanosleep(&ts, nullptr);
    }
    if (g_signal.ready && !(sig == SIGABRT && g_terminate_wrote.load())) write_signal_block(sig);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
        if (kFatalSignals[i] == sig) ::sigaction(sig, &g_signal.previous[i], nullptr);
    g_signal_busy.clear(std::memory_order_release);
    errno = saved_errno;
    // Blocked until the handler returns, then delivered to the restored action; a fault
    // would also simply happen again on return.
    ::raise(sig);
}

[[noreturn]] void on_terminate() {
    std::string description = "terminate called";
    try {
        if (auto current = std::current_exception()) description = error_text(current);
    } catch (...) {
        // The plain description, then.
    }
    append_crash_block(description);
    g_terminate_wrote.store(true);
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

bool copy_text(char* dst, std::size_t size, const std::string& text) {
    if (text.size() + 1 > size) return false;
    std::memcpy(dst, text.c_str(), text.size() + 1);
    return true;
}

void prepare_signal_path() {
    const std::filesystem::path dir = crash_log_dir();
    const std::filesystem::path file = dir / "crash.log";
    int fds[2];
    if (!copy_text(g_signal.dir, sizeof g_signal.dir, dir.string()) ||
        !copy_text(g_signal.file, sizeof g_signal.file, file.string()) ||
        ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    g_signal.pipe_read = fds[0];
    g_signal.pipe_write = fds[1];
    // The first backtrace loads the unwinder (it allocates); not inside a handler.
    void* frames[kMaxFrames];
    ::backtrace(frames, kMaxFrames);
    g_signal.ready = true;
}

}  // namespace

std::filesystem::path crash_log_dir() { return platform::data_base_dir() / platform::kAppIdentifier; }

std::string crash_block(std::int64_t unix_secs, const std::string& description, const std::string& trace) {
    std::string out = kHeadStart;
    out += std::to_string(unix_secs < 0 ? 0 : unix_secs);
    out += kHeadEnd;
    out += description;
    out += '\n';
    out += trace;
    out += '\n';
    return out;
}

void append_crash_block(const std::string& description) {
    try {
        const std::string trace = stack_trace();
        const auto secs = static_cast<std::int64_t>(core::now_secs());
        const std::string block = crash_block(secs, description, trace);
        const std::filesystem::path dir = crash_log_dir();
        append_to_file(dir.c_str(), (dir / "crash.log").c_str(), block.data(), block.size());
    } catch (...) {
        // The crash log never adds a failure of its own.
    }
}

void install_crash_log() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;  // a second install would chain to itself

    prepare_signal_path();
    if (g_signal.ready) {
        // A stack overflow leaves no stack for the handler; give this thread a spare one.
        stack_t ss{};
        ss.ss_sp = g_alt_stack;
        ss.ss_size = sizeof g_alt_stack;
        ::sigaltstack(&ss, nullptr);
        for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
            struct sigaction sa {};
            sa.sa_handler = on_fatal_signal;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_ONSTACK;
            ::sigaction(kFatalSignals[i], &sa, &g_signal.previous[i]);
        }
    }
    g_previous_terminate = std::set_terminate(on_terminate);
}

}  // namespace ovik::app
