#pragma once
// What a tray icon shows and what the user did to it, shared by the shells and their trays.
#include <functional>
#include <string>

namespace ovik::platform {

// The labels of the tray menu's three items ("show", "hide", then a separator, "quit").
struct TrayLabels {
    std::string show, hide, quit;
    bool operator==(const TrayLabels&) const = default;
};

// kind "click": `button` ("left", "right", "middle") and `state` ("down", "up", "double");
// kind "menu": `item`, the identifier of the chosen menu item.
struct TrayEvent {
    std::string kind;
    std::string button, state;
    std::string item;
};

using TrayEventHandler = std::function<void(const TrayEvent&)>;

}  // namespace ovik::platform
