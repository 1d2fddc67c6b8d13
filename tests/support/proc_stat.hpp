#pragma once
// What /proc says of a process, read without throwing: a process can end between the open and
// the read, which a stream reports as an exception.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace ovik::test {

// The text of /proc/<pid>/<file>, empty once the process has gone.
inline std::string proc_text(pid_t pid, const char* file) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buf[1024];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// The text of /proc/<pid>/stat, empty once the process has gone.
inline std::string proc_stat_text(pid_t pid) { return proc_text(pid, "stat"); }

// The fields after the command name (state first), empty once the process has gone.
inline std::string proc_stat_fields(pid_t pid) {
    const std::string stat = proc_stat_text(pid);
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? std::string() : stat.substr(close + 2);
}

// Whether `pid` runs: a zombie or a missing entry counts as gone.
inline bool process_alive(pid_t pid) {
    const std::string fields = proc_stat_fields(pid);
    return !fields.empty() && fields[0] != 'Z' && fields[0] != 'X';
}

// The processes running now whose command line (its arguments, each ended by a NUL byte)
// `wanted` takes.
inline std::vector<pid_t> processes_where(const std::function<bool(const std::string& cmdline)>& wanted) {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Read without throwing: a process may end between the listing and the read.
        const pid_t pid = std::stoi(name);
        if (process_alive(pid) && wanted(proc_text(pid, "cmdline"))) out.push_back(pid);
    }
    return out;
}

}  // namespace ovik::test
