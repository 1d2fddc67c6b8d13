// A stand-in for NVIDIA's management library, built as libnvidia-ml.so.1 in a folder of its own
// so that a test can put it on the loader's path. It exports only the calls the hardware probe
// makes and reads what to answer from OVIK_FAKE_NVML at each call: "fail" (the start fails), or
// a comma-separated list of "{PCI address}={total bytes}" (empty: no device). Calls before the
// start or after the end are refused, as the real library refuses them.
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kSuccess = 0;
constexpr int kUninitialized = 1;
constexpr int kNotFound = 6;
constexpr int kUnknown = 999;

struct Device {
    char address[64];
    unsigned long long total;
};
Device g_devices[8];  // handles handed out, reused in turn
unsigned g_next = 0;
int g_started = 0;

std::string setting() {
    const char* s = std::getenv("OVIK_FAKE_NVML");
    return s ? s : "";
}

}  // namespace

extern "C" {

struct FakeNvmlMemory {
    unsigned long long total, free, used;
};

__attribute__((visibility("default"))) int nvmlInit_v2() {
    const std::string s = setting();
    if (s == "fail") return kUnknown;
    ++g_started;
    return kSuccess;
}

__attribute__((visibility("default"))) int nvmlShutdown() {
    if (g_started == 0) return kUninitialized;
    --g_started;
    return kSuccess;
}

__attribute__((visibility("default"))) int nvmlDeviceGetHandleByPciBusId_v2(const char* bus_id, Device** device) {
    if (g_started == 0) return kUninitialized;
    const std::string s = setting();
    std::size_t at = 0;
    while (at < s.size()) {
        std::size_t end = s.find(',', at);
        if (end == std::string::npos) end = s.size();
        const std::string entry = s.substr(at, end - at);
        at = end + 1;
        const auto eq = entry.find('=');
        if (eq == std::string::npos || entry.substr(0, eq) != bus_id) continue;
        Device& d = g_devices[g_next++ % (sizeof g_devices / sizeof g_devices[0])];
        std::strncpy(d.address, bus_id, sizeof d.address - 1);
        d.total = std::strtoull(entry.c_str() + eq + 1, nullptr, 10);
        *device = &d;
        return kSuccess;
    }
    return kNotFound;
}

__attribute__((visibility("default"))) int nvmlDeviceGetMemoryInfo(Device* device, FakeNvmlMemory* memory) {
    if (g_started == 0) return kUninitialized;
    if (!device || !memory) return kNotFound;
    memory->total = device->total;
    memory->free = device->total / 2;
    memory->used = device->total - memory->free;
    return kSuccess;
}

}  // extern "C"
