#pragma once
// The tray icon as a StatusNotifierItem with a com.canonical.dbusmenu menu, over GDBus: it
// registers with org.kde.StatusNotifierWatcher, and again whenever a watcher appears. The
// menu holds "show", "hide", a separator and "quit". A host's Activate is the left click
// (released), SecondaryActivate the middle one, ContextMenu the right one, which also opens the
// menu through `context_menu` (for hosts that do not show the exported menu themselves); a
// menu item's "clicked" event is the menu event.
//
// Not thread-safe: built, changed and destroyed on one thread, whose thread-default GLib main
// context at construction runs its D-Bus callbacks (in the GTK shell, GTK's own loop).
#include <functional>
#include <memory>
#include <string>

#include "platform/tray_types.hpp"

namespace ovik::platform {

class StatusNotifierTray {
public:
    // `bus_address`: the bus to use; empty: the session bus. Throws ovik::Error with GIO's
    // text when the bus cannot be reached or the objects cannot be exported.
    StatusNotifierTray(const std::string& bus_address, std::string tooltip, TrayLabels labels, TrayEventHandler handler,
                       std::function<void()> context_menu = {});
    ~StatusNotifierTray();
    StatusNotifierTray(const StatusNotifierTray&) = delete;
    StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

    void set_labels(const TrayLabels& labels);
    void set_tooltip(const std::string& tooltip);
    // The bus name the item is known by.
    const std::string& service() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ovik::platform
