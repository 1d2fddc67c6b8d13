// Which Host and Origin headers the bridge answers, and the one-instance lock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bridge_origin.hpp"
#include "platform/instance_lock.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;

TEST(BridgeHost, OnlyTheBridgesOwnAddress) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1:4321", true},  {"localhost:4321", true},    {"LOCALHOST:4321", true},
        {"127.0.0.1", false},      {"localhost", false},        {"127.0.0.1:4322", false},
        {"evil.example:4321", false}, {"127.0.0.2:4321", false}, {"[::1]:4321", false},
        {"localhost.evil.example:4321", false}, {"", false},    {"127.0.0.1:04321", false},
    };
    for (const auto& [host, allowed] : cases) EXPECT_EQ(platform::bridge_host_allowed(host, 4321), allowed) << host;
}

TEST(BridgeOrigin, NullLoopbackAndTheNamedOnes) {
    const std::vector<std::string> extra{"https://pages.example"};
    const std::pair<const char*, bool> cases[] = {
        {"", true},
        {"null", true},
        {"http://127.0.0.1:5173", true},
        {"http://localhost:1", true},
        {"http://localhost", true},
        {"https://pages.example", true},
        {"https://pages.example:443", false},
        {"https://127.0.0.1:5173", false},
        {"http://127.0.0.1.evil.example", false},
        {"http://localhost:99999", false},
        {"http://localhost:80/path", false},
        {"https://evil.example", false},
        {"file://", false},
    };
    for (const auto& [origin, allowed] : cases) EXPECT_EQ(platform::bridge_origin_allowed(origin, extra), allowed) << origin;
}

TEST(BridgeOrigin, EnvironmentListIsTrimmedCommaSeparated) {
    // The commas cut this into four pieces; two are empty and dropped, and the first loses its
    // blanks.
    test::ScopedEnvVar env("QEL_BRIDGE_ORIGINS", " https://a.example ,,http://b.example:8080,");
    EXPECT_EQ(platform::bridge_origins_from_env(), (std::vector<std::string>{"https://a.example", "http://b.example:8080"}));
    test::ScopedEnvVar none("QEL_BRIDGE_ORIGINS", std::nullopt);
    EXPECT_TRUE(platform::bridge_origins_from_env().empty());
}

TEST(InstanceLock, OneHolderAtATimeAndFreedWithIt) {
    test::TempDir dir;
    const std::string path = dir / "run/lock";
    {
        auto first = platform::InstanceLock::try_acquire(path);
        ASSERT_TRUE(first.has_value());
        // The refusal must hold within one process too, which a per-process lock such as an fcntl
        // record lock would not give.
        EXPECT_FALSE(platform::InstanceLock::try_acquire(path).has_value());
        EXPECT_EQ(test::mode_of(path), 0600u);
    }
    // Leaving the block destroyed the first holder, and that alone must free the path.
    EXPECT_TRUE(platform::InstanceLock::try_acquire(path).has_value());
}

TEST(InstanceLock, PathIsTheSessionsOwnInTheRuntimeFolderElseTheDataFolder) {
    {
        test::ScopedEnvVar runtime("XDG_RUNTIME_DIR", "/run/user/7");
        EXPECT_EQ(platform::instance_lock_path("/home/a/.local/share/vode.qel.desktop"),
                  std::filesystem::path("/run/user/7/vode.qel.desktop-sim.lock"));
    }
    // An empty variable counts as unset. The file name is fixed, not taken from the folder:
    // "/data/app" still yields "vode.qel.desktop-sim.lock".
    for (const std::optional<std::string>& unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
        test::ScopedEnvVar runtime("XDG_RUNTIME_DIR", unset);
        EXPECT_EQ(platform::instance_lock_path("/data/app"), std::filesystem::path("/data/app/vode.qel.desktop-sim.lock"));
    }
}
