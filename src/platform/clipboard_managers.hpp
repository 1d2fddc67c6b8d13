#pragma once
// The clipboard history of the desktop, where one keeps it on the session bus: KDE's clipboard
// manager (org.kde.klipper, /klipper), else GNOME's GPaste (org.gnome.GPaste,
// /org/gnome/GPaste). Blocking D-Bus calls: run on the blocking pool.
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
    "Clipboard history is not available on this desktop: it needs KDE's clipboard manager (Klipper) or GNOME's "
    "GPaste.";

// The first `limit` non-empty texts, in the manager's order (newest first). `bus_address`
// empty: the session bus. No bus or neither manager on it: "unsupported"; a failed call:
// "error" with its text.
ClipboardHistory desktop_clipboard_history(const std::string& bus_address, std::size_t limit = 40);

}  // namespace ovik::platform
