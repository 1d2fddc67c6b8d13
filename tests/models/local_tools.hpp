#pragma once
// The stand-in for `lms` and `ollama`: the fake-tool program linked under those names in a
// scratch folder, and what it recorded of each run.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "models/support.hpp"
#include "support/proc_stat.hpp"

namespace ovik::test {

// Links the fake tool as `name` into `dir`; the link's path.
inline fs::path fake_tool_as(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    fs::create_symlink(OVIK_FAKE_TOOL, dir / name);
    return dir / name;
}

// The runs recorded in `file`, each as key -> value, once its "done" line is there.
inline std::vector<std::map<std::string, std::string>> tool_runs(const fs::path& file) {
    std::vector<std::map<std::string, std::string>> runs;
    std::map<std::string, std::string> cur;
    std::istringstream in(file_text(file));
    for (std::string line; std::getline(in, line);) {
        if (line == "done") {
            runs.push_back(std::move(cur));
            cur.clear();
            continue;
        }
        const auto eq = line.find('=');
        if (eq != std::string::npos) cur[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return runs;
}

// Waits until `file` holds `n` whole runs (at most 10 s).
inline std::vector<std::map<std::string, std::string>> wait_runs(const fs::path& file, std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
        auto runs = tool_runs(file);
        if (runs.size() >= n) return runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return tool_runs(file);
}

// The parent of `pid` as /proc tells it (-1 once it has gone).
inline pid_t parent_of(pid_t pid) {
    const std::string fields = proc_stat_fields(pid);
    if (fields.empty()) return -1;
    std::istringstream rest(fields);
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

}  // namespace ovik::test
