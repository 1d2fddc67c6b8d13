#pragma once
// Dedicated memory of NVIDIA adapters from the management library that NVIDIA's closed driver
// ships (libnvidia-ml.so.1): that driver gives sysfs no memory size. The library is loaded at
// run time where it is installed, never linked, and only the few calls needed are looked up.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ovik::platform {

// The driver library's name as the loader finds it (its search path: LD_LIBRARY_PATH, the
// loader's cache).
inline constexpr const char* kNvmlLibrary = "libnvidia-ml.so.1";

// Total memory in bytes of each adapter the library knows, by the PCI address it was asked for
// ("0000:01:00.0"). Empty when the library is missing, lacks a call or does not start; an
// address it does not know is left out.
std::map<std::string, std::uint64_t> nvml_memory_totals(const std::string& library,
                                                         const std::vector<std::string>& pci_addresses);

}  // namespace ovik::platform
