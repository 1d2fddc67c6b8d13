#pragma once
// A private bus standing in for the system bus (DBUS_SYSTEM_BUS_ADDRESS for one scope) with
// the stand-in firewalld (tests/fakes/fake_firewalld.cpp) and polkit (fake_polkit.cpp) on it,
// and tests/fakes/bin first among the system's folders (platform::system_program), so that
// the elevated run finds the stand-in firewall-cmd, which logs to a file of its own.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/elevated_run.hpp"
#include "support/line_child.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace ovik::test {

// What polkit grants a user who is not root without a password.
enum class FirewalldPolicy {
    server,   // Debian's default: firewalld's info only; reading its configuration needs an administrator
    desktop,  // info and reading the configuration
    none,     // no polkit on the bus: firewalld lets only root in
};

class FirewalldBus {
public:
    // `with_firewalld` false: the bus runs and nobody owns firewalld's name.
    explicit FirewalldBus(const std::string& default_zone = "public", bool with_firewalld = true,
                          FirewalldPolicy policy = FirewalldPolicy::desktop) {
        if (policy != FirewalldPolicy::none) {
            std::vector<std::string> args{fake_program("fake-polkit"), address_, "challenge", "org.fedoraproject.FirewallD1.info"};
            if (policy == FirewalldPolicy::desktop) args.emplace_back("org.fedoraproject.FirewallD1.config.info");
            polkit_.emplace(args);
            EXPECT_EQ(polkit_->line(), "ready");
        }
        if (with_firewalld) {
            firewalld_.emplace(std::vector<std::string>{fake_program("fake-firewalld"), address_, default_zone});
            EXPECT_EQ(firewalld_->line(), "ready");
        }
        auto dirs = platform::system_program_default_dirs();
        dirs.insert(dirs.begin(), std::string(OVIK_FAKES_DIR) + "/bin");
        platform::system_program_dirs_set(dirs);
    }
    ~FirewalldBus() { platform::system_program_dirs_set(platform::system_program_default_dirs()); }
    FirewalldBus(const FirewalldBus&) = delete;
    FirewalldBus& operator=(const FirewalldBus&) = delete;

    // A command of the stand-in firewalld ("port public 5000 udp", "bind home", ...).
    void tell(const std::string& command) { EXPECT_EQ(firewalld_->ask(command), "ok") << command; }
    // A question to it ("ports permanent public", "calls"): its answer.
    std::string ask(const std::string& question) { return firewalld_->ask(question); }

    // The next line the stand-in polkit prints ("ask <action> ..." for a check that would
    // raise a password dialog), or "" when it prints none within `limit`.
    std::string polkit_line(std::chrono::milliseconds limit) { return polkit_->line({}, limit); }
    // Answers the check waiting there ("answer yes" or "answer no").
    void polkit_answer(const std::string& answer) { EXPECT_EQ(polkit_->ask(answer), "ok"); }

    // The stand-in firewall-cmd's runs, each its arguments joined by spaces.
    std::vector<std::string> firewall_cmd_runs() const {
        std::vector<std::string> out;
        std::ifstream in(dir_ / "firewall-cmd");
        for (std::string line; std::getline(in, line);) {
            for (auto& c : line)
                if (c == '\t') c = ' ';
            out.push_back(line);
        }
        return out;
    }

private:
    TempFolder dir_;
    LineChild daemon_{{"dbus-daemon", "--session", "--nofork", "--print-address=1"}};
    std::string address_ = daemon_.line();
    ScopedEnvVar bus_{"DBUS_SYSTEM_BUS_ADDRESS", address_};
    ScopedEnvVar log_{"FAKE_FIREWALL_CMD_LOG", dir_ / "firewall-cmd"};
    std::optional<LineChild> polkit_;
    std::optional<LineChild> firewalld_;
};

}  // namespace ovik::test
