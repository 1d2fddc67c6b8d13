/*
 * Loads NVML at run time and reads the total memory of the given PCI addresses, so a machine
 * without the library just gets an empty map. Loaded owns the library handle and looks up
 * functions. nvml_memory_totals initialises, queries each address and shuts down before Loaded
 * unloads the library.
 */
#include "platform/nvml_memory.hpp"

#include <dlfcn.h>

namespace ovik::platform {
namespace {

// The few NVML declarations used, written from its public reference: every call answers a
// status, 0 for success; a device is an opaque handle; the memory record (version 1) is three
// byte counts.
using NvmlStatus = int;
struct NvmlDeviceRecord;
using NvmlDevice = NvmlDeviceRecord*;
// The library writes into this record through a pointer, so field order and types have to match
// its layout.
struct NvmlMemoryRecord {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};
constexpr NvmlStatus kNvmlSuccess = 0;

using InitFn = NvmlStatus (*)();
using ShutdownFn = NvmlStatus (*)();
using HandleByBusIdFn = NvmlStatus (*)(const char*, NvmlDevice*);
using MemoryInfoFn = NvmlStatus (*)(NvmlDevice, NvmlMemoryRecord*);

class Loaded {
public:
    explicit Loaded(const std::string& name) : handle_(::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Loaded() {
        if (handle_) ::dlclose(handle_);
    }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    template <class Fn>
    Fn find(const char* symbol) const {
        // A library that did not load gives null for each symbol, so the caller's check of the
        // four pointers covers both failures.
        return handle_ ? reinterpret_cast<Fn>(::dlsym(handle_, symbol)) : nullptr;
    }

private:
    void* handle_;
};

}  // namespace

std::map<std::string, std::uint64_t> nvml_memory_totals(const std::string& library,
                                                         const std::vector<std::string>& pci_addresses) {
    std::map<std::string, std::uint64_t> out;
    if (pci_addresses.empty()) return out;
    const Loaded lib(library);
    const auto init = lib.find<InitFn>("nvmlInit_v2");
    const auto shutdown = lib.find<ShutdownFn>("nvmlShutdown");
    const auto by_bus_id = lib.find<HandleByBusIdFn>("nvmlDeviceGetHandleByPciBusId_v2");
    const auto memory_info = lib.find<MemoryInfoFn>("nvmlDeviceGetMemoryInfo");
    // init is called last, once all four functions are found, so a library that was initialised
    // can also be shut down. When init fails, shutdown is not called.
    if (!init || !shutdown || !by_bus_id || !memory_info || init() != kNvmlSuccess) return out;
    for (const auto& address : pci_addresses) {
        NvmlDevice device = nullptr;
        NvmlMemoryRecord memory{};
        // A device that fails either call is left out and the others still get their totals. The
        // key is the caller's own text, so the same string finds it again.
        if (by_bus_id(address.c_str(), &device) == kNvmlSuccess && memory_info(device, &memory) == kNvmlSuccess)
            out[address] = memory.total;
    }
    shutdown();
    return out;
}

}  // namespace ovik::platform
