#pragma once
// What this computer can run: physical memory, the graphics adapters with their dedicated
// memory, and the processor's name. Read from Linux's own sources (/proc, /sys and the PCI ID
// file through libpci); what cannot be read is reported as zero, absent or empty, never as a
// failure.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/nvml_memory.hpp"

namespace ovik::platform {

struct Gpu {
    std::string name;
    std::uint64_t vram_bytes = 0;
};

struct Hardware {
    std::uint64_t ram_bytes = 0;
    std::optional<std::uint64_t> ram_available_bytes;
    std::vector<Gpu> gpus;
};

// {"ramBytes","ramAvailableBytes" (left out when absent),"gpus":[{"name","vramBytes"}]}.
void to_json(nlohmann::ordered_json& j, const Gpu& g);
void to_json(nlohmann::ordered_json& j, const Hardware& h);

// Where the facts are read; tests point them at fixture trees.
struct MachineSources {
    std::filesystem::path proc = "/proc";
    std::filesystem::path sys = "/sys";
    std::filesystem::path pci_ids = "/usr/share/misc/pci.ids";
    std::string nvml = kNvmlLibrary;
};

class MachineFacts {
public:
    static constexpr std::string_view state_key = "machine";

    explicit MachineFacts(MachineSources sources = {}) : sources_(std::move(sources)) {}

    // MemTotal and MemAvailable of meminfo; the display adapters (PCI class 0x03) in address
    // order, Microsoft's (vendor 0x1414) left out, named from the ID file or "PCI vvvv:dddd",
    // with the driver's mem_info_vram_total where it offers one, else for NVIDIA's (0x10de) the
    // total that NVML reports.
    Hardware hardware() const;
    // The first "model name" of cpuinfo, trimmed; else PROCESSOR_IDENTIFIER unchanged; else "".
    std::string cpu_name() const;

private:
    MachineSources sources_;
};

}  // namespace ovik::platform
