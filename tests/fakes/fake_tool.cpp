// A stand-in for the local servers' command-line programs, acting by the name it was started
// under (`lms` or `ollama`), driven by environment variables:
//   FAKE_TOOL_RECORD   append what it saw there: its name and arguments ("argv=a b c"), the
//                      working folder, its session, whether it leads its own group, its pid,
//                      its open descriptors and where its three streams go; then "done"
//   FAKE_TOOL_EXIT     exit code of `lms` (default 0)
//   FAKE_TOOL_SLEEP_MS `lms` sleeps this long first
// `{name} serve` (and `lms server start`) stay running until signalled.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

std::string link_of(const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

void record(int argc, char** argv) {
    const char* path = env("FAKE_TOOL_RECORD");
    if (!path) return;
    std::string out = "argv=";
    const char* base = std::strrchr(argv[0], '/');
    out += base ? base + 1 : argv[0];
    for (int i = 1; i < argc; ++i) out += std::string(" ") + argv[i];
    char cwd[4096] = {};
    out += std::string("\ncwd=") + (::getcwd(cwd, sizeof cwd) ? cwd : "");
    out += "\nsid=" + std::to_string(::getsid(0));
    out += "\ngroup_leader=" + std::to_string(::getpgrp() == ::getpid());
    out += "\npid=" + std::to_string(::getpid());
    out += "\nfds=";
    if (DIR* d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        bool first = true;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
            out += (first ? "" : ",") + std::string(e->d_name);
            first = false;
        }
        ::closedir(d);
    }
    for (int fd = 0; fd < 3; ++fd) out += "\nfd" + std::to_string(fd) + "=" + link_of("/proc/self/fd/" + std::to_string(fd));
    out += "\ndone\n";
    std::ofstream(path, std::ios::app) << out;
}

}  // namespace

int main(int argc, char** argv) {
    record(argc, argv);
    const char* base = std::strrchr(argv[0], '/');
    const std::string name = base ? base + 1 : argv[0];
    const bool serve = (argc > 1 && std::strcmp(argv[1], "serve") == 0) ||
                       (name == "lms" && argc > 2 && std::strcmp(argv[1], "server") == 0 && std::strcmp(argv[2], "start") == 0);
    if (serve) {
        for (;;) ::pause();
    }
    if (const char* ms = env("FAKE_TOOL_SLEEP_MS")) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    return env("FAKE_TOOL_EXIT") ? std::atoi(env("FAKE_TOOL_EXIT")) : 0;
}
