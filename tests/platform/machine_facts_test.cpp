// Memory, graphics adapters and the processor's name, read from fixture trees shaped like
// /proc and /sys with a stand-in of NVIDIA's management library, and once from this machine
// itself.
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine_facts.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

extern char** environ;

namespace ovik::platform {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    test::write_file(p.string(), text);
}

struct Adapter {
    const char* address;
    const char* cls;
    const char* vendor;
    const char* device;
    const char* vram;  // nullptr: the driver offers no size
};

class MachineFactsTest : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv("PROCESSOR_IDENTIFIER"); }
    void TearDown() override { ::unsetenv("PROCESSOR_IDENTIFIER"); }

    // No management library unless a test names one: this machine's own must not answer.
    MachineSources sources(const std::string& nvml = "/nonexistent/libnvidia-ml.so.1") const {
        return {fs::path(dir.path()) / "proc", fs::path(dir.path()) / "sys", fs::path(dir.path()) / "pci.ids", nvml};
    }
    // Two NVIDIA adapters that sysfs gives no size for, and AMD's that it does.
    void nvidia_adapters() {
        adapters({
            {"0000:01:00.0", "0x030000", "0x10de", "0x2684", nullptr},
            {"0000:02:00.0", "0x030200", "0x10de", "0x20b0", nullptr},
            {"0000:03:00.0", "0x030000", "0x1002", "0x744c", "21458059264"},
        });
    }
    std::vector<std::uint64_t> vram(const MachineSources& s) const {
        std::vector<std::uint64_t> out;
        for (const auto& g : MachineFacts(s).hardware().gpus) out.push_back(g.vram_bytes);
        return out;
    }
    void adapters(std::initializer_list<Adapter> list) {
        for (const auto& a : list) {
            const fs::path d = fs::path(dir.path()) / "sys/bus/pci/devices" / a.address;
            put(d / "class", std::string(a.cls) + "\n");
            put(d / "vendor", std::string(a.vendor) + "\n");
            put(d / "device", std::string(a.device) + "\n");
            if (a.vram) put(d / "mem_info_vram_total", std::string(a.vram) + "\n");
        }
    }
    test::TempFolder dir;
};

TEST_F(MachineFactsTest, ReadsMemoryAndDisplayAdaptersInAddressOrder) {
    put(fs::path(dir.path()) / "proc/meminfo",
        "MemTotal:       32617684 kB\nMemFree:         1234 kB\nMemAvailable:   20000000 kB\n");
    put(fs::path(dir.path()) / "pci.ids",
        "# fixture\n8086  Intel Corporation\n\t46a6  Alder Lake-P GT2 [Iris Xe Graphics]\n"
        "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t744c  Navi 31 [Radeon RX 7900 XT]\n");
    adapters({
        {"0000:03:00.0", "0x030000", "0x1002", "0x744c", "21458059264"},  // a driver that tells its memory
        {"0000:00:02.0", "0x030000", "0x8086", "0x46a6", nullptr},        // integrated: no size
        {"0000:00:1f.0", "0x060100", "0x8086", "0x5182", nullptr},        // a bridge, not a display
        {"0000:01:00.0", "0x030200", "0x10de", "0x2684", nullptr},        // not in the ID file
        {"0000:02:00.0", "0x030000", "0x1414", "0x008c", nullptr},        // Microsoft's basic adapter
    });
    const nlohmann::ordered_json j = MachineFacts(sources()).hardware();
    EXPECT_EQ(j.dump(),
              R"({"ramBytes":33400508416,"ramAvailableBytes":20480000000,"gpus":[)"
              R"({"name":"Intel Corporation Alder Lake-P GT2 [Iris Xe Graphics]","vramBytes":0},)"
              R"({"name":"PCI 10de:2684","vramBytes":0},)"
              R"({"name":"Advanced Micro Devices, Inc. [AMD/ATI] Navi 31 [Radeon RX 7900 XT]","vramBytes":21458059264}]})");
}

TEST_F(MachineFactsTest, WhatCannotBeReadIsZeroAbsentOrEmpty) {
    EXPECT_EQ(nlohmann::ordered_json(MachineFacts(sources()).hardware()).dump(), R"({"ramBytes":0,"gpus":[]})");
    put(fs::path(dir.path()) / "proc/meminfo", "MemTotal: 1024 kB\n");
    EXPECT_EQ(nlohmann::ordered_json(MachineFacts(sources()).hardware()).dump(), R"({"ramBytes":1048576,"gpus":[]})");
}

// NVIDIA's closed driver gives sysfs no memory size: its management library tells it, where it
// is installed and starts; otherwise the size stays 0.
TEST_F(MachineFactsTest, NvidiaMemoryComesFromTheDriversLibrary) {
    nvidia_adapters();
    const struct {
        const char* name;
        std::optional<std::string> setting;
        std::string library;
        std::vector<std::uint64_t> vram;
    } cases[] = {
        {"both adapters known", "0000:01:00.0=25757220864,0000:02:00.0=42949672960", OVIK_FAKE_NVML,
         {25757220864u, 42949672960u, 21458059264u}},
        {"one adapter known", "0000:02:00.0=42949672960", OVIK_FAKE_NVML, {0, 42949672960u, 21458059264u}},
        {"no device", "", OVIK_FAKE_NVML, {0, 0, 21458059264u}},
        {"the library does not start", "fail", OVIK_FAKE_NVML, {0, 0, 21458059264u}},
        {"no library", "0000:01:00.0=25757220864", "/nonexistent/libnvidia-ml.so.1", {0, 0, 21458059264u}},
        {"a library without the calls", "0000:01:00.0=25757220864", "libc.so.6", {0, 0, 21458059264u}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnvVar setting("OVIK_FAKE_NVML", c.setting);
        EXPECT_EQ(vram(sources(c.library)), c.vram);
    }
}

// The program names the library as the driver installs it, so the loader's own search finds it:
// here the stand-in's folder on LD_LIBRARY_PATH, which the loader reads when a program starts.
TEST_F(MachineFactsTest, TheDriversLibraryIsFoundOnTheLoadersPath) {
    if (std::getenv("OVIK_NVML_CHILD")) {
        nvidia_adapters();
        MachineSources s = sources();
        s.nvml = kNvmlLibrary;
        EXPECT_EQ(vram(s), (std::vector<std::uint64_t>{25757220864u, 0, 21458059264u}));
        return;
    }
    test::ScopedEnvVar child("OVIK_NVML_CHILD", "1");
    test::ScopedEnvVar path("LD_LIBRARY_PATH", fs::path(OVIK_FAKE_NVML).parent_path().string());
    test::ScopedEnvVar setting("OVIK_FAKE_NVML", "0000:01:00.0=25757220864");
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=MachineFactsTest.TheDriversLibraryIsFoundOnTheLoadersPath";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run in a child failed: " << status;
}

TEST_F(MachineFactsTest, ProcessorNameFallsBackInOrder) {
    const MachineFacts facts(sources());
    EXPECT_EQ(facts.cpu_name(), "");
    ::setenv("PROCESSOR_IDENTIFIER", "Intel64 Family 6 Model 154 Stepping 3, GenuineIntel", 1);
    EXPECT_EQ(facts.cpu_name(), "Intel64 Family 6 Model 154 Stepping 3, GenuineIntel");
    put(fs::path(dir.path()) / "proc/cpuinfo",
        "processor\t: 0\nmodel name\t: 12th Gen Intel(R) Core(TM) i7-1260P   \nprocessor\t: 1\n"
        "model name\t: another\n");
    EXPECT_EQ(facts.cpu_name(), "12th Gen Intel(R) Core(TM) i7-1260P");
}

TEST(MachineFacts, ThisMachineHasMemory) {
    const Hardware h = MachineFacts().hardware();
    EXPECT_GT(h.ram_bytes, 0u);
    ASSERT_TRUE(h.ram_available_bytes);
    EXPECT_LE(*h.ram_available_bytes, h.ram_bytes);
}

}  // namespace
}  // namespace ovik::platform
