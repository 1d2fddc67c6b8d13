#pragma once
// The crash safe mode: the marker "ext-launch.json" in the application's data folder tells a
// start-up that the previous run ended while an extension ran; the LaunchState decided once
// at start-up; and the may-run rule of an installed extension.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "extensions/store.hpp"

namespace ovik::extensions {

struct LaunchFile {
    bool running = false;
    std::uint32_t crashes = 0;
};

// Missing, unreadable or invalid: not running, no crashes.
LaunchFile launch_marker_read(const std::filesystem::path& path);
// Replaces the whole file atomically (a torn marker would read as not running); failures are
// dropped.
void launch_marker_update(const std::filesystem::path& path, bool running, std::uint32_t crashes);

// Set once per process by the setup hook; readers before that see it unset.
class LaunchState {
public:
    struct Value {
        std::optional<std::filesystem::path> marker_path;
        std::optional<std::string> safe_mode;  // "flag" or "crashes"
    };
    // The first call wins.
    void set(Value v);
    std::optional<Value> get() const;
    bool safe_mode_on() const;

private:
    mutable std::mutex mutex_;
    std::optional<Value> value_;
};

void safe_mode_check_at_launch(LaunchState& state, const std::optional<std::filesystem::path>& data_dir,
                               const std::vector<std::string>& args);
void ext_running_mark(const LaunchState& state, bool on);
// At a normal exit: not running, no crashes.
void launch_marker_exit(const LaunchState& state);
// {"safe_mode": "flag" | "crashes" | null}
nlohmann::ordered_json ext_launch_state_json(const LaunchState& state);

namespace Policy {
// Nothing when the extension may run; else the text of ext_err:all_off, safe_mode,
// any_source_off or dev_mode_off.
std::optional<std::string> may_run(const TrustSwitches& trust, bool unreviewed, const std::string& source,
                                   bool safe_mode);
}  // namespace Policy

}  // namespace ovik::extensions
