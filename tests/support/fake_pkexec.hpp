#pragma once
// The stand-in pkexec (tests/fakes/bin/fake-pkexec) as the elevation program for one scope:
// `mode` is its exit code ("0", "126", "127", "1"), "run" (it runs its arguments) or "wait";
// `before` a shell command it runs while its prompt "waits". calls() reads back the argument
// lists it was given (pkexec's own options first), one per run; pids() their processes.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/elevated_run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace ovik::test {

inline std::string fake_bin(const std::string& name) { return std::string(OVIK_FAKES_DIR) + "/bin/" + name; }

class FakePkexec {
public:
    explicit FakePkexec(const std::string& mode, const std::optional<std::string>& before = std::nullopt)
        : mode_("FAKE_PKEXEC_EXIT", mode), log_("FAKE_PKEXEC_LOG", dir_ / "calls"), before_("FAKE_PKEXEC_BEFORE", before) {
        platform::elevation_program_set(fake_bin("fake-pkexec"));
    }
    ~FakePkexec() { platform::elevation_program_set("/usr/bin/pkexec"); }
    FakePkexec(const FakePkexec&) = delete;
    FakePkexec& operator=(const FakePkexec&) = delete;

    void set_mode(const std::string& mode) { ::setenv("FAKE_PKEXEC_EXIT", mode.c_str(), 1); }

    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(dir_ / "calls", std::ios::binary);
        for (std::string count; std::getline(in, count, '\0');) {
            std::vector<std::string> args(std::stoul(count));
            for (auto& a : args) std::getline(in, a, '\0');
            out.push_back(std::move(args));
        }
        return out;
    }
    // The process ids of its runs (the waiting one's too: it waits in its own process).
    std::vector<pid_t> pids() const {
        std::vector<pid_t> out;
        std::ifstream in(dir_ / "calls.pids");
        for (pid_t pid; in >> pid;) out.push_back(pid);
        return out;
    }

private:
    TempFolder dir_;
    ScopedEnvVar mode_;
    ScopedEnvVar log_;
    ScopedEnvVar before_;
};

// A PATH whose first folder holds a marker program for each of `names`, as a process of the
// user's might put there for pkexec to find: each marker only notes that it ran, and fails.
class MarkerPath {
public:
    explicit MarkerPath(const std::vector<std::string>& names)
        : path_("PATH", dir_.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")) {
        for (const auto& name : names) {
            const std::string file = dir_ / name;
            write_file(file, "#!/bin/sh\necho " + name + " >> '" + (dir_ / "ran") + "'\nexit 1\n");
            ::chmod(file.c_str(), 0755);
        }
    }
    // The markers that ran, one line each.
    std::string ran() const {
        std::ifstream in(dir_ / "ran");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    TempFolder dir_;
    ScopedEnvVar path_;
};

// pkexec's options as the runner passes them, before the program.
inline const std::string kPkexecOption = "--disable-internal-agent";

}  // namespace ovik::test
