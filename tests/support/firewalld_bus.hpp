#pragma once
// A private bus standing in for the system bus (DBUS_SYSTEM_BUS_ADDRESS for one scope) with
// the stand-in firewalld on it (tests/fakes/fake_firewalld.cpp), and the stand-in firewall-cmd
// first on the PATH, logging to a file of its own.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/line_child.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace ovik::test {

class FirewalldBus {
public:
    // `with_firewalld` false: the bus runs and nobody owns firewalld's name.
    explicit FirewalldBus(const std::string& default_zone = "public", bool with_firewalld = true) {
        if (with_firewalld) {
            firewalld_.emplace(std::vector<std::string>{fake_program("fake-firewalld"), address_, default_zone});
            EXPECT_EQ(firewalld_->line(), "ready");
        }
    }

    // A command of the stand-in firewalld ("port public 5000 udp", "bind home", ...).
    void tell(const std::string& command) { EXPECT_EQ(firewalld_->ask(command), "ok") << command; }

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
    static std::string path_with_fakes() {
        const char* path = std::getenv("PATH");
        return std::string(OVIK_FAKES_DIR) + "/bin:" + (path ? path : "/usr/bin:/bin");
    }

    TempFolder dir_;
    LineChild daemon_{{"dbus-daemon", "--session", "--nofork", "--print-address=1"}};
    std::string address_ = daemon_.line();
    ScopedEnvVar bus_{"DBUS_SYSTEM_BUS_ADDRESS", address_};
    ScopedEnvVar path_{"PATH", path_with_fakes()};
    ScopedEnvVar log_{"FAKE_FIREWALL_CMD_LOG", dir_ / "firewall-cmd"};
    std::optional<LineChild> firewalld_;
};

}  // namespace ovik::test
