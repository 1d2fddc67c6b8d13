#include "app/install_access.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "ipc/invocation.hpp"
#include "platform/current_exe.hpp"

namespace ovik::app {
namespace {

// True when the open was refused for want of rights. A busy executable (ETXTBSY, the running
// program itself) and every other failure mark nothing.
bool refused(const OpenForTest& open, const std::string& path, int flags, int mode, bool remove_after) {
    const int fd = open ? open(path.c_str(), flags, mode) : ::open(path.c_str(), flags, mode);
    if (fd >= 0) {
        ::close(fd);
        if (remove_after) ::unlink(path.c_str());
        return false;
    }
    const int err = errno;
    if (remove_after) ::unlink(path.c_str());
    return err == EACCES || err == EPERM;
}

}  // namespace

nlohmann::ordered_json install_access_json(const InstallAccess& a) {
    return {{"state", a.state}, {"folder", a.folder}, {"account", a.account}, {"command", a.command}};
}

InstallAccess install_access_check(const std::string& program_path, const OpenForTest& open) {
    const std::string folder = std::filesystem::path(program_path).parent_path().string();
    if (folder.empty()) return {};
    bool refused_any = refused(open, program_path, O_WRONLY | O_CLOEXEC, 0, false);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string probe = folder + "/.qel-write-check-" + std::to_string(::getpid()) + "-" + std::to_string(nanos < 0 ? 0 : nanos);
    refused_any = refused(open, probe, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600, true) || refused_any;
    if (!refused_any) return {};
    InstallAccess a;
    a.state = "protected";
    a.folder = core::utf8_lossy(folder);
    return a;
}

nlohmann::ordered_json install_access() {
    const auto exe = platform::current_exe_text();
    return install_access_json(exe ? install_access_check(*exe) : InstallAccess{});
}

nlohmann::ordered_json install_access_fix(ipc::Window) {
    const auto exe = platform::current_exe_text();
    if (!exe) throw_os_error(errno);
    // The check's own answer: "ok" and "protected" are never repaired, so nothing runs.
    return install_access_json(install_access_check(*exe));
}

}  // namespace ovik::app
