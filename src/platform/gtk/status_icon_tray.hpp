#pragma once
// The tray on an X11 desktop without a session bus: a GtkStatusIcon in the notification area,
// its left-button release the click, a right-button release opening the menu. GTK thread only.
#include <memory>
#include <string>

#include "platform/tray_types.hpp"

namespace ovik::platform {

class StatusIconTray {
public:
    StatusIconTray(const std::string& tooltip, const TrayLabels& labels, TrayEventHandler handler);
    ~StatusIconTray();
    StatusIconTray(const StatusIconTray&) = delete;
    StatusIconTray& operator=(const StatusIconTray&) = delete;

    void set_labels(const TrayLabels& labels);
    void set_tooltip(const std::string& tooltip);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ovik::platform
