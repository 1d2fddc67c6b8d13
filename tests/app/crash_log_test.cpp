/*
 * Checks that failures leave a readable block in the crash log, both when blocks are appended
 * directly and when a process dies. The fixture points the data folder at a temporary directory
 * through the environment, so the code under test finds its log there without being told. Deaths
 * are staged in a forked child that inherits this environment, installs the handlers and fails;
 * the parent then reads the exit status and the log the child left. Environment changes are scoped
 * objects that have to be undone in reverse order.
 */
#include "app/crash_log.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>

#include "core/error.hpp"

namespace ovik::app {
namespace {

namespace fs = std::filesystem;

// Sets (or unsets) one environment variable for the life of the object.
class EnvVar {
public:
    // The old value is copied at once, because setenv may invalidate the pointer getenv gave. The
    // name is kept as a bare pointer and so must outlive the object; the tests pass literals. No
    // value unsets the variable, which differs from setting it to "".
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A variable that was absent before is removed again rather than left empty, since the folder
    // lookup treats an empty one as set.
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// count or match in the caller.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// In the replacement, "$&" stands for the matched character, so each special one gains a
// backslash: "(SIGSEGV)" becomes "\(SIGSEGV\)".
std::string regex_escape(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

struct CrashLog : ::testing::Test {
    fs::path base;
    // Held as optionals so that SetUp can apply them after the folder exists and TearDown can undo
    // them before it is deleted.
    std::optional<EnvVar> local, xdg;

    void SetUp() override {
        // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds
        // the real path.
        std::string tmpl = (fs::path(::testing::TempDir()) / "crashlog-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        base = tmpl;
        // LOCALAPPDATA takes precedence over XDG_DATA_HOME, so leaving it set would send the log
        // outside the temporary folder.
        local.emplace("LOCALAPPDATA", std::nullopt);
        xdg.emplace("XDG_DATA_HOME", base.string());
    }
    void TearDown() override {
        xdg.reset();
        local.reset();
        fs::remove_all(base);
    }
    fs::path log_file() const { return base / "vode.qel.desktop" / "crash.log"; }

    // Runs `fail` in a child that installed the crash log; gives how the child ended.
    int run_child(const std::function<void()>& fail) {
        // The handlers are installed only in the child, leaving the test process with its own. If
        // the failure returns after all, the child exits with 99 and the callers' WIFSIGNALED
        // check fails.
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The children die on purpose, so core files are switched off.
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, STDERR_FILENO);  // the default handlers' own messages
            install_crash_log();
            fail();
            ::_exit(99);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }
};

TEST_F(CrashLog, FolderFollowsTheEnvironment) {
    EXPECT_EQ(crash_log_dir(), base / "vode.qel.desktop");
    {
        EnvVar l("LOCALAPPDATA", "/l");
        EXPECT_EQ(crash_log_dir(), fs::path("/l/vode.qel.desktop"));
    }
    {
        EnvVar l("LOCALAPPDATA", "");  // set but empty counts as set
        EXPECT_EQ(crash_log_dir(), fs::path("vode.qel.desktop"));
    }
    {
        EnvVar x("XDG_DATA_HOME", std::nullopt);
        EnvVar h("HOME", "/home/someone");
        EXPECT_EQ(crash_log_dir(), fs::path("/home/someone/.local/share/vode.qel.desktop"));
        // This second change of HOME is destroyed first and puts back "/home/someone"; then the
        // earlier object restores the original value.
        EnvVar no_home("HOME", std::nullopt);
        EXPECT_EQ(crash_log_dir(), fs::temp_directory_path() / "vode.qel.desktop");
    }
}

TEST_F(CrashLog, BlockHasTheFixedHeaderAndOrder) {
    EXPECT_EQ(crash_block(1700000000, "src/x.cpp:1:2: boom", "frame0\nframe1"),
              "\n==== panic @ unix 1700000000 (v1.1.5) ====\nsrc/x.cpp:1:2: boom\nframe0\nframe1\n");
    // A clock before 1970.
    EXPECT_EQ(crash_block(0, "d", "t"), "\n==== panic @ unix 0 (v1.1.5) ====\nd\nt\n");
    // A negative time is clamped to zero rather than printed with a sign.
    EXPECT_EQ(crash_block(-5, "d", "t"), "\n==== panic @ unix 0 (v1.1.5) ====\nd\nt\n");
}

TEST_F(CrashLog, EachFailureAppendsABlockAndNothingIsTruncated) {
    fs::create_directories(log_file().parent_path());
    std::ofstream(log_file()) << "earlier content\n";
    append_crash_block("first failure");
    append_crash_block("second failure");
    const std::string text = read_file(log_file());
    ASSERT_TRUE(text.starts_with("earlier content\n")) << text;
    // A block ends where an empty line follows, because the next one opens with a newline of its
    // own. The trace needs at least one non-empty line, but its text is left open as it varies by
    // build.
    const std::regex block(R"(\n==== panic @ unix (\d+) \(v1\.1\.5\) ====\n(first|second) failure\n[^\n]+(\n[^\n]+)*\n)");
    const std::string blocks = text.substr(std::string("earlier content\n").size());
    auto it = std::sregex_iterator(blocks.begin(), blocks.end(), block);
    std::vector<std::string> seen;
    std::size_t covered = 0;
    for (; it != std::sregex_iterator(); ++it) {
        // Each match must start where the previous ones ended, and the total must equal the text's
        // length, so stray text between or after blocks fails the test.
        EXPECT_EQ(static_cast<std::size_t>(it->position()), covered);  // blocks follow each other
        covered += static_cast<std::size_t>(it->length());
        seen.push_back((*it)[2]);
        EXPECT_GT(std::stoull((*it)[1]), 1600000000u);
    }
    EXPECT_EQ(covered, blocks.size());
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

TEST_F(CrashLog, CreatesTheFolderAndDropsWhatCannotBeWritten) {
    append_crash_block("into a new folder");
    EXPECT_EQ(count(read_file(log_file()), "into a new folder"), 1u);
    // A file where the folder should be: the block is lost without a word.
    std::ofstream(base / "blocker") << "x";
    // The data folder is now a regular file, so no subfolder can be created below it.
    EnvVar x("XDG_DATA_HOME", (base / "blocker").string());
    EXPECT_NO_THROW(append_crash_block("lost"));
}

TEST_F(CrashLog, TerminateWithAnExceptionWritesOneBlockThenAborts) {
    const int status = run_child([] {
        try {
            try {
                throw Error("inner cause");
            } catch (...) {
                // The nested exception carries the inner one along, and the log is expected to
                // join them outermost first, as "outer failure: inner cause".
                std::throw_with_nested(Error("outer failure"));
            }
        } catch (...) {
            std::terminate();
        }
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);  // the previous handler still ran
    const std::string text = read_file(log_file());
    // The abort raises SIGABRT, which has a handler of its own here, so the terminate path has to
    // keep that handler from reporting the same failure again.
    EXPECT_EQ(count(text, "==== panic @ unix "), 1u) << text;  // not a second block for the abort
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\n==== panic @ unix \d+ \(v1\.1\.5\) ====\nouter failure: inner cause\n[^\n]+)")))
        << text;
}

TEST_F(CrashLog, TerminateWithoutAnException) {
    const int status = run_child([] { std::terminate(); });
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string text = read_file(log_file());
    EXPECT_EQ(count(text, "==== panic @ unix "), 1u) << text;
    EXPECT_NE(text.find(" (v1.1.5) ====\nterminate called\n"), std::string::npos) << text;
}

TEST_F(CrashLog, FatalSignalsWriteABlockAndStillKillTheProcess) {
    struct Case {
        int sig;
        const char* line;
        std::function<void()> fail;
    };
    // The expected lines contain Linux signal numbers, and SIGBUS in particular has other numbers
    // on other systems.
    const Case cases[] = {
        {SIGSEGV, "fatal signal 11 (SIGSEGV)", [] {
             // Address 8 lies in the unmapped first page. The volatile keeps the compiler from
             // seeing the constant and dropping or replacing the write.
             volatile std::uintptr_t address = 8;  // a real fault, not a raised signal
             *reinterpret_cast<volatile int*>(address) = 1;
         }},
        {SIGABRT, "fatal signal 6 (SIGABRT)", [] { std::abort(); }},
        {SIGFPE, "fatal signal 8 (SIGFPE)", [] { ::raise(SIGFPE); }},
        {SIGBUS, "fatal signal 7 (SIGBUS)", [] { ::raise(SIGBUS); }},
        {SIGILL, "fatal signal 4 (SIGILL)", [] { ::raise(SIGILL); }},
    };
    for (const auto& c : cases) {
        // Each case starts without a log, so the count of one below belongs to this signal alone.
        fs::remove_all(base / "vode.qel.desktop");
        const int status = run_child(c.fail);
        ASSERT_TRUE(WIFSIGNALED(status)) << c.line;
        // Death by the same signal shows that the handler passed it on after writing instead of
        // swallowing it or exiting normally.
        EXPECT_EQ(WTERMSIG(status), c.sig) << c.line;
        const std::string text = read_file(log_file());
        EXPECT_EQ(count(text, "==== panic @ unix "), 1u) << text;
        const std::regex block("^\\n==== panic @ unix \\d+ \\(v1\\.1\\.5\\) ====\\n" + regex_escape(c.line) +
                               "\\n([^\\n]+\\n)+$");
        EXPECT_TRUE(std::regex_search(text, block)) << text;
    }
}

}  // namespace
}  // namespace ovik::app
