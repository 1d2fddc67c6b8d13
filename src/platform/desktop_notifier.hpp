#pragma once
// Desktop notifications over org.freedesktop.Notifications (GDBus): app "Qel Vevu", one
// "default" action (the click), the hint `desktop-entry`, the body as typed (no markup). A
// click is the server's ActionInvoked(id, "default"), heard by a message filter on GDBus's own
// worker thread, so no GLib main loop needs to run; `on_click` runs there and should only post.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ovik::platform {

class DesktopNotifier {
public:
    static constexpr std::string_view state_key = "app";

    // `bus_address`: the bus to use; empty: the session bus.
    explicit DesktopNotifier(std::string bus_address = {});
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // Shows one notification. Throws ovik::Error with the notification system's text (no
    // server: its text too). Any thread.
    void notify(const std::string& title, const std::string& body, std::function<void()> on_click);

    struct State;

private:
    std::string address_;
    std::shared_ptr<State> state_;
};

}  // namespace ovik::platform
