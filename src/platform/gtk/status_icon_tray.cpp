/*
 * Turns the mouse events of a GtkStatusIcon and the choices in its TrayMenu into TrayEvents for
 * one handler. Both paths end in Impl::raise(), which keeps the handler's exceptions away from
 * GTK. The signal handlers and the menu hold a plain pointer to the Impl, so it must stay at one
 * address and be disconnected from the icon before it goes.
 */
#include "platform/gtk/status_icon_tray.hpp"

#include <gtk/gtk.h>

#include <iostream>

#include "core/error.hpp"
#include "platform/gtk/icon_pixbuf.hpp"
#include "platform/gtk/tray_menu.hpp"

// GtkStatusIcon is deprecated in GTK 3 but is the only X11 tray without a session bus.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace ovik::platform {

struct StatusIconTray::Impl {
    GtkStatusIcon* icon = nullptr;
    std::unique_ptr<TrayMenu> menu;
    TrayEventHandler handler;

    // An empty handler drops the event. The callers are GTK signal handlers, and a C++ exception
    // must not unwind through GTK's C frames.
    void raise(TrayEvent ev) const {
        if (!handler) return;
        try {
            handler(ev);
        } catch (const std::exception& e) {
            std::cerr << "[tray] a tray handler failed: " << error_text(e) << "\n";
        }
    }
};

StatusIconTray::StatusIconTray(const std::string& tooltip, const TrayLabels& labels, TrayEventHandler handler)
    : impl_(std::make_unique<Impl>()) {
    auto& d = *impl_;
    d.handler = std::move(handler);
    GdkPixbuf* pixbuf = app_icon_pixbuf(32);
    d.icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    // The icon holds its own reference, so the one from app_icon_pixbuf() is given back here.
    g_object_unref(pixbuf);
    gtk_status_icon_set_title(d.icon, "Qel Vevu");
    gtk_status_icon_set_tooltip_text(d.icon, tooltip.c_str());
    d.menu = std::make_unique<TrayMenu>(labels, [self = &d](const char* item) { self->raise({"menu", "", "", item}); });
    g_signal_connect(d.icon, "button-press-event", G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* ev, gpointer data) -> gboolean {
                         const char* button = ev->button == 1 ? "left" : ev->button == 3 ? "right" : "middle";
                         // GDK sends a double click as press, release, press, 2BUTTON_PRESS,
                         // release, so the handler sees down, up, down, double, up.
                         const char* state = ev->type == GDK_2BUTTON_PRESS ? "double" : "down";
                         static_cast<Impl*>(data)->raise({"click", button, state, ""});
                         return FALSE;
                     }),
                     &d);
    g_signal_connect(d.icon, "button-release-event", G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* ev, gpointer data) -> gboolean {
                         auto* self = static_cast<Impl*>(data);
                         const char* button = ev->button == 1 ? "left" : ev->button == 3 ? "right" : "middle";
                         self->raise({"click", button, "up", ""});
                         // The menu opens on a right-button click only.
                         if (ev->button == 3) self->menu->popup(reinterpret_cast<GdkEvent*>(ev));
                         return TRUE;
                     }),
                     &d);
    gtk_status_icon_set_visible(d.icon, TRUE);
}

StatusIconTray::~StatusIconTray() {
    // Both handlers were connected with the Impl as data, so this one call removes both; an icon
    // still referenced elsewhere then cannot call into a freed Impl.
    g_signal_handlers_disconnect_by_data(impl_->icon, impl_.get());
    g_object_unref(impl_->icon);
}

void StatusIconTray::set_labels(const TrayLabels& labels) { impl_->menu->set_labels(labels); }

void StatusIconTray::set_tooltip(const std::string& tooltip) { gtk_status_icon_set_tooltip_text(impl_->icon, tooltip.c_str()); }

}  // namespace ovik::platform

G_GNUC_END_IGNORE_DEPRECATIONS
