#pragma once
// The headless shell's windows: in-memory records by label, safe to use from any thread.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace ovik::platform {

class WindowRegistry {
public:
    // A label that already exists keeps its record (a desktop shell refuses duplicates).
    bool create(const WindowConfig& config);
    std::optional<WindowState> get(const std::string& label) const;
    std::vector<std::string> labels() const;
    std::vector<WindowState> all() const;
    // Runs `change` on the record under the lock; false when there is no such window.
    bool update(const std::string& label, const std::function<void(WindowState&)>& change);
    bool remove(const std::string& label);
    // Gives the focus to `label` and takes it from every other window.
    bool set_focus(const std::string& label, bool focused);

private:
    WindowState* find(const std::string& label);
    mutable std::mutex mutex_;
    std::vector<WindowState> windows_;  // creation order
};

// A new window's record: its size raised to the kind's minimum.
WindowState window_state_from(const WindowConfig& config);

Json window_state_json(const WindowState& w);

}  // namespace ovik::platform
