// The program for crash tests only, never shipped: the same program, ended with SIGKILL just
// before its OVIK_CRASH_AT-th durable step (counted from 1). With OVIK_CRASH_ARM naming a file,
// the count starts at the first step after that file exists, so a test can let start-up pass
// and aim at the steps of one command.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/builder.hpp"
#include "core/durable_step.hpp"

namespace {

std::uint64_t g_stop_at = 0;
std::string g_arm_file;
std::atomic<bool> g_armed{false};
std::atomic<std::uint64_t> g_count{0};

void count_step(const char* step) {
    if (!g_armed.load()) {
        if (::access(g_arm_file.c_str(), F_OK) != 0) return;
        g_armed.store(true);
    }
    const std::uint64_t n = g_count.fetch_add(1) + 1;
    if (n != g_stop_at) return;
    std::fprintf(stderr, "[crash-points] stopped before step %llu (%s)\n", static_cast<unsigned long long>(n), step);
    std::fflush(stderr);
    ::kill(::getpid(), SIGKILL);
    ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* at = std::getenv("OVIK_CRASH_AT")) g_stop_at = std::strtoull(at, nullptr, 10);
    if (const char* arm = std::getenv("OVIK_CRASH_ARM")) g_arm_file = arm;
    if (g_arm_file.empty()) g_armed.store(true);
    if (g_stop_at > 0) ovik::core::durable_steps_observe(count_step);
    return ovik::app::main_entry(argc, argv);
}
