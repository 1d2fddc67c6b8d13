// The automation bridge beside the real windows: its desktop socket reads and drives the GTK
// windows as a desktop would, so GTK raises the same events the user's own actions raise.
#include <limits>

#include "platform/bridge_protocol.hpp"
#include "platform/gtk/gtk_shell_impl.hpp"
#include "platform/window_registry.hpp"

namespace ovik::platform {

using gtk_detail::factor_of;
using gtk_detail::to_application;

// Inner size in application pixels (logical), outer position in device pixels, as recorded.
Json GtkShell::Impl::real_windows() const {
    Json list = Json::array();
    std::lock_guard lock(mutex);
    for (const auto& [label, state] : records) list.push_back(window_state_json(state));
    return list;
}

// What the desktop would do, done to the real window: GTK then raises its own events.
void GtkShell::Impl::apply_window_message(const Json& msg) {
    const auto label = msg.find("label"), kind = msg.find("event");
    if (label == msg.end() || !label->is_string() || kind == msg.end() || !kind->is_string()) return;
    const std::string event = kind->get<std::string>();
    std::function<void(Window&)> act;
    if (event == "close_requested") {
        act = [](Window& w) { gtk_window_close(GTK_WINDOW(w.window)); };
    } else if (event == "resized") {
        const auto width = bridge::int_member(msg, "width"), height = bridge::int_member(msg, "height");
        if (!width || !height || *width <= 0 || *height <= 0) return;
        act = [width = *width, height = *height](Window& w) { gtk_window_resize(GTK_WINDOW(w.window), width, height); };
    } else if (event == "moved") {
        const auto x = bridge::int_member(msg, "x"), y = bridge::int_member(msg, "y");
        if (!x || !y) return;
        act = [x = *x, y = *y](Window& w) {
            const int f = factor_of(w.window);
            gtk_window_move(GTK_WINDOW(w.window), to_application(x, f), to_application(y, f));
        };
    } else if (event == "focus") {
        const auto focused = msg.find("focused");
        if (focused == msg.end() || !focused->is_boolean()) return;
        // A desktop takes the focus away only by giving it to another window.
        if (!focused->get<bool>()) return;
        act = [](Window& w) { gtk_window_present(GTK_WINDOW(w.window)); };
    } else {
        return;
    }
    with_window(label->get<std::string>(), std::move(act));
}

void GtkShell::start_automation_bridge(HeadlessOptions options) {
    options.account_gated = true;
    auto core = std::make_shared<bridge::Core>(std::move(options), impl_->runtime);
    std::weak_ptr<Impl> weak = impl_;
    core->real_windows = bridge::Core::RealWindows{
        [weak] {
            auto impl = weak.lock();
            return impl ? impl->real_windows() : Json::array();
        },
        [weak](const Json& msg) {
            if (auto impl = weak.lock()) impl->apply_window_message(msg);
        }};
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->automation) throw Error("the automation bridge is already running");
        core->set_invoke_handler(impl_->invoke);
        for (const auto& [scheme, handler] : impl_->schemes) core->register_scheme(scheme, handler);
        for (const auto& [event, list] : impl_->listeners)
            for (const auto& listener : list) core->listen(event, listener);
    }
    core->start();
    std::lock_guard lock(impl_->mutex);
    impl_->automation = std::move(core);
}

}  // namespace ovik::platform
