#pragma once
// The clipboard history of the desktop, where one keeps it: KDE's clipboard manager on the
// session bus (org.kde.klipper, /klipper). Blocking D-Bus calls: run on the blocking pool.
#include <optional>
#include <string>
#include <vector>

namespace ovik::platform {

struct ClipboardHistory {
    std::string status;  // "ok", "error" or "unsupported"
    std::vector<std::string> items;
    std::optional<std::string> message;
};

inline constexpr const char* kClipboardUnsupported =
    "Clipboard history is not available on this desktop: it needs KDE's clipboard manager (Klipper).";

// The first `limit` non-empty texts, in the manager's order. `bus_address` empty: the session
// bus. No bus or no manager on it: "unsupported"; a failed call: "error" with its text.
ClipboardHistory klipper_history(const std::string& bus_address, std::size_t limit = 40);

}  // namespace ovik::platform
