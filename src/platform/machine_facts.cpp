/*
 * Collects memory, display adapter and processor facts from text files, with helpers that return
 * nothing on unreadable or malformed input. hardware() reads meminfo, then display_adapters walks
 * the PCI devices, names each adapter through PciNames and asks NVML in one batch for NVIDIA sizes
 * still missing. The two to_json functions turn the result into ordered JSON. Nothing is cached,
 * so each call reads the sources again.
 */
#include "platform/machine_facts.hpp"

extern "C" {
#include <pci/pci.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/utf8.hpp"

namespace fs = std::filesystem;

namespace ovik::platform {
namespace {

// Reads to the end of the stream and not by file size, since files in /proc commonly report a size
// of 0.
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Accepts an unsigned number with surrounding space and, for base 16, an optional 0x. Empty text,
// a sign, any other character or a value beyond 64 bits gives nothing, so a caller never gets a
// partial number.
std::optional<std::uint64_t> parse_number(std::string_view text, int base) {
    text = core::trim_unicode_space(text);
    if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        // Checked before the multiplication, which would wrap. In base 10 with v =
        // 1844674407370955161, digit 5 reaches exactly UINT64_MAX and passes, while digit 6 lowers
        // the bound to 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    return v;
}

// "Key:   123 kB" lines of meminfo, in bytes.
std::optional<std::uint64_t> meminfo_bytes(const std::string& text, std::string_view key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || std::string_view(line).substr(0, colon) != key) continue;
        std::string_view rest = core::trim_unicode_space(std::string_view(line).substr(colon + 1));
        std::uint64_t scale = 1;
        if (rest.ends_with("kB")) {
            rest.remove_suffix(2);
            scale = 1024;
        }
        // For "MemTotal:  16 kB" the rest is now "16 ", which parse_number trims, and 16 * 1024
        // gives 16384. The division below keeps the product from overflowing.
        const auto v = parse_number(rest, 10);
        if (!v || *v > UINT64_MAX / scale) return std::nullopt;
        return *v * scale;
    }
    return std::nullopt;
}

void pci_quiet(char*, ...) {}
// The GNU attribute, which makes the noreturn part of the type libpci's error hook has.
__attribute__((noreturn)) void pci_fatal(char*, ...) {
    // libpci calls this only for allocation failures; there is no way back into it.
    std::abort();
}

// Names from the PCI ID file, looked up through libpci without touching the bus itself.
class PciNames {
public:
    // pci_init, which picks a way to reach the bus, is not called, so the message hooks it would
    // fill in are set here.
    explicit PciNames(const fs::path& ids) {
        a_ = pci_alloc();
        if (!a_) return;
        a_->warning = pci_quiet;
        a_->debug = pci_quiet;
        a_->error = pci_fatal;
        pci_set_param(a_, const_cast<char*>("hwdb.disable"), const_cast<char*>("1"));
        // The 0 tells libpci not to free the string. It keeps the pointer, so the path has to
        // outlive this object; here it is the sources_.pci_ids of the MachineFacts being asked.
        pci_set_name_list_path(a_, const_cast<char*>(ids.c_str()), 0);
    }
    ~PciNames() {
        if (a_) pci_cleanup(a_);
    }
    PciNames(const PciNames&) = delete;
    PciNames& operator=(const PciNames&) = delete;

    std::optional<std::string> name(unsigned vendor, unsigned device) {
        if (!a_) return std::nullopt;
        char buf[512];
        // With PCI_LOOKUP_NO_NUMBERS an unknown ID yields null instead of digits, and
        // display_adapters then builds its own text, such as "PCI 10de:0abc".
        const char* got = pci_lookup_name(a_, buf, sizeof buf, PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE | PCI_LOOKUP_NO_NUMBERS,
                                          vendor, device);
        if (!got) return std::nullopt;
        std::string out(core::trim_unicode_space(core::utf8_lossy(got)));
        if (out.empty()) return std::nullopt;
        return out;
    }

private:
    pci_access* a_ = nullptr;
};

std::string hex4(unsigned v) {
    static const char* digits = "0123456789abcdef";
    std::string out(4, '0');
    // Fills from the last place, low four bits first, so 0x2 becomes "0002"; bits above the lowest
    // 16 are dropped.
    for (int i = 3; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = digits[v & 0xF];
    return out;
}

constexpr std::uint64_t kNvidia = 0x10de;

std::vector<Gpu> display_adapters(const fs::path& sys, const fs::path& ids, const std::string& nvml) {
    std::vector<fs::path> devices;
    std::error_code ec;
    for (fs::directory_iterator it(sys / "bus/pci/devices", ec), end; !ec && it != end; it.increment(ec))
        devices.push_back(it->path());
    // Addresses ("0000:01:00.0") are fixed-width, so their text order is the address order.
    std::sort(devices.begin(), devices.end());
    std::vector<Gpu> out;
    std::vector<std::pair<std::size_t, std::string>> unsized;  // NVIDIA's without a size: (index, address)
    std::optional<PciNames> names;
    for (const auto& dev : devices) {
        const auto cls = read_text(dev / "class");
        const auto vendor = read_text(dev / "vendor");
        const auto device = read_text(dev / "device");
        if (!cls || !vendor || !device) continue;
        const auto c = parse_number(*cls, 16);
        const auto v = parse_number(*vendor, 16);
        const auto d = parse_number(*device, 16);
        // The base class is the top byte of a 24-bit value: 0x030200 >> 16 is 0x03, so every
        // display subclass passes.
        if (!c || !v || !d || ((*c >> 16) & 0xFF) != 0x03 || *v == 0x1414) continue;
        // Set up once, for the first adapter that gets this far, so a machine without one never
        // creates the lookup.
        if (!names) names.emplace(ids);
        Gpu gpu;
        const auto vu = static_cast<unsigned>(*v & 0xFFFF);
        const auto du = static_cast<unsigned>(*d & 0xFFFF);
        gpu.name = names->name(vu, du).value_or("PCI " + hex4(vu) + ":" + hex4(du));
        // A size file that can be read settles the matter: malformed digits become 0 and are not
        // passed on to NVML. Otherwise out.size() is the index this adapter is about to get; an
        // index stays valid when out grows, where a pointer might not.
        if (const auto vram = read_text(dev / "mem_info_vram_total"))
            gpu.vram_bytes = parse_number(*vram, 10).value_or(0);
        else if (*v == kNvidia)
            unsized.emplace_back(out.size(), dev.filename().string());
        out.push_back(std::move(gpu));
    }
    if (!unsized.empty()) {
        std::vector<std::string> addresses;
        for (const auto& u : unsized) addresses.push_back(u.second);
        // One call for all addresses loads and initialises the library once; an address missing
        // from the answer keeps its 0.
        const auto totals = nvml_memory_totals(nvml, addresses);
        for (const auto& [index, address] : unsized)
            if (const auto it = totals.find(address); it != totals.end()) out[index].vram_bytes = it->second;
    }
    return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Gpu& g) {
    j = nlohmann::ordered_json::object();
    j["name"] = g.name;
    j["vramBytes"] = g.vram_bytes;
}

void to_json(nlohmann::ordered_json& j, const Hardware& h) {
    j = nlohmann::ordered_json::object();
    j["ramBytes"] = h.ram_bytes;
    if (h.ram_available_bytes) j["ramAvailableBytes"] = *h.ram_available_bytes;
    j["gpus"] = nlohmann::ordered_json::array();
    for (const auto& g : h.gpus) j["gpus"].push_back(g);
}

Hardware MachineFacts::hardware() const {
    Hardware h;
    if (const auto meminfo = read_text(sources_.proc / "meminfo")) {
        // Without a readable total, the available amount is left absent too.
        if (const auto total = meminfo_bytes(*meminfo, "MemTotal")) {
            h.ram_bytes = *total;
            h.ram_available_bytes = meminfo_bytes(*meminfo, "MemAvailable");
        }
    }
    h.gpus = display_adapters(sources_.sys, sources_.pci_ids, sources_.nvml);
    return h;
}

std::string MachineFacts::cpu_name() const {
    if (const auto cpuinfo = read_text(sources_.proc / "cpuinfo")) {
        std::istringstream lines(*cpuinfo);
        for (std::string line; std::getline(lines, line);) {
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            // cpuinfo pads keys with tabs before the colon, so the key is trimmed before
            // comparing. The first match ends the search even when its value is empty.
            if (core::trim_unicode_space(std::string_view(line).substr(0, colon)) != "model name") continue;
            return std::string(core::trim_unicode_space(core::utf8_lossy(line.substr(colon + 1))));
        }
    }
    const char* id = std::getenv("PROCESSOR_IDENTIFIER");
    if (id && core::valid_utf8(id)) return id;
    return "";
}

}  // namespace ovik::platform
