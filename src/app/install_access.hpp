#pragma once
// Whether this account can change the program's folder (what a self-update needs). A folder
// this account may not write belongs to the package manager here: it is "protected", since no
// per-user repair exists, and nothing is ever run elevated.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace ovik::ipc {
struct Window;
}

namespace ovik::app {

struct InstallAccess {
    std::string state = "ok";  // "ok" or "protected" here ("needsAdmin" never)
    std::string folder;
    std::string account;
    std::string command;
};
nlohmann::ordered_json install_access_json(const InstallAccess& a);

// How a write test opens a file (::open's signature); tests inject a refusal.
using OpenForTest = std::function<int(const char* path, int flags, int mode)>;

// The write tests on the program file and a new ".qel-write-check-{pid}-{nanos}" file beside it;
// EACCES or EPERM on either marks the folder refused.
InstallAccess install_access_check(const std::string& program_path, const OpenForTest& open = {});

nlohmann::ordered_json install_access();
// Answers the check; there is nothing to run.
nlohmann::ordered_json install_access_fix(ipc::Window window);

}  // namespace ovik::app
