#pragma once
// The stand-in pkexec (tests/fakes/bin/fake-pkexec) as the elevation program for one scope:
// `mode` is its exit code ("0", "126", "127", "1"), "run" (it runs its arguments) or "wait".
// calls() reads back the argument lists it was given, one per run.
#include <fstream>
#include <string>
#include <vector>

#include "platform/elevated_run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace ovik::test {

inline std::string fake_bin(const std::string& name) { return std::string(OVIK_FAKES_DIR) + "/bin/" + name; }

class FakePkexec {
public:
    explicit FakePkexec(const std::string& mode) : mode_("FAKE_PKEXEC_EXIT", mode), log_("FAKE_PKEXEC_LOG", dir_ / "calls") {
        platform::elevation_program_set(fake_bin("fake-pkexec"));
    }
    ~FakePkexec() { platform::elevation_program_set("/usr/bin/pkexec"); }
    FakePkexec(const FakePkexec&) = delete;
    FakePkexec& operator=(const FakePkexec&) = delete;

    void set_mode(const std::string& mode) { ::setenv("FAKE_PKEXEC_EXIT", mode.c_str(), 1); }

    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(dir_ / "calls");
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> args;
            std::size_t start = 0;
            for (auto tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
                args.push_back(line.substr(start, tab - start));
                start = tab + 1;
            }
            args.push_back(line.substr(start));
            out.push_back(std::move(args));
        }
        return out;
    }

private:
    TempFolder dir_;
    ScopedEnvVar mode_;
    ScopedEnvVar log_;
};

}  // namespace ovik::test
