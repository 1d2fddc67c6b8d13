#pragma once
// The close guard: the first close of a window is refused and its page asked to save
// (`zc-flush-before-close` true); the window goes when the page calls `close_after_flush`, on a
// second close, or at the latest `delay` later. A main window hidden to the tray instead only
// gets the event with false.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/command_table.hpp"

namespace ovik::core {
class Runtime;
}
namespace ovik::platform {
class Shell;
struct WindowEvent;
}  // namespace ovik::platform

namespace ovik::app {

class CloseGuard {
public:
    static constexpr std::string_view state_key = "state";

    explicit CloseGuard(std::chrono::milliseconds delay = std::chrono::seconds(5)) : delay_(delay) {}

    // Acts on close_requested and destroyed; `hide` is set for the main window closing to the tray.
    void on_event(platform::Shell& shell, core::Runtime& runtime, const platform::WindowEvent& event, bool hide);
    bool pending(const std::string& label) const;

private:
    bool still_pending(const std::string& label, std::uint64_t seq) const;

    std::chrono::milliseconds delay_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::uint64_t>> pending_;
    std::atomic<std::uint64_t> sequence_{0};
};

// The command: the calling page's window goes at once.
void close_after_flush(platform::Shell& shell, ipc::Window window);

}  // namespace ovik::app
