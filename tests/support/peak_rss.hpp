#pragma once
// This process's resident size from /proc: the current and peak figures, and a reset of the
// peak so one stretch of work can be measured on its own.
#include <cstdio>
#include <fstream>
#include <string>

namespace ovik::test {

// A "Vm...:" line of /proc/self/status in KiB, -1 when absent.
inline long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    return -1;
}

// Sets the peak (VmHWM) back to the current resident size.
inline bool reset_peak_rss() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

inline long peak_rss_kib() { return status_kib("VmHWM:"); }
inline long rss_kib() { return status_kib("VmRSS:"); }

}  // namespace ovik::test
