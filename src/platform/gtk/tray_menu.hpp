#pragma once
// The tray's menu as a GtkMenu ("show", "hide", a separator, "quit"), for the trays that open it
// themselves: the X11 status icon, and a notifier host that asks the item for its context menu.
// GTK thread only.
#include <gtk/gtk.h>

#include <functional>

#include "platform/tray_types.hpp"

namespace ovik::platform {

class TrayMenu {
public:
    // `chosen` gets the item's identifier.
    TrayMenu(const TrayLabels& labels, std::function<void(const char* item)> chosen);
    ~TrayMenu();
    TrayMenu(const TrayMenu&) = delete;
    TrayMenu& operator=(const TrayMenu&) = delete;

    void set_labels(const TrayLabels& labels);
    // Opens the menu at the pointer; `trigger` is the click that asked for it, if there is one.
    void popup(const GdkEvent* trigger);

private:
    void build(const TrayLabels& labels);
    void drop();

    GtkWidget* menu_ = nullptr;
    std::function<void(const char*)> chosen_;
};

}  // namespace ovik::platform
