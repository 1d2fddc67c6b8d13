#include "platform/gtk/status_icon_tray.hpp"

#include <gtk/gtk.h>

#include <iostream>

#include "core/error.hpp"
#include "platform/app_icon.hpp"

// GtkStatusIcon is deprecated in GTK 3 but is the only X11 tray without a session bus.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace ovik::platform {

struct StatusIconTray::Impl {
    GtkStatusIcon* icon = nullptr;
    GtkWidget* menu = nullptr;
    TrayEventHandler handler;

    void raise(TrayEvent ev) const {
        if (!handler) return;
        try {
            handler(ev);
        } catch (const std::exception& e) {
            std::cerr << "[tray] a tray handler failed: " << error_text(e) << "\n";
        }
    }

    void build_menu(const TrayLabels& labels) {
        menu = gtk_menu_new();
        g_object_ref_sink(menu);
        for (auto [id, label] : {std::pair{"show", &labels.show}, std::pair{"hide", &labels.hide}, std::pair{"", static_cast<const std::string*>(nullptr)},
                                 std::pair{"quit", &labels.quit}}) {
            GtkWidget* item = label ? gtk_menu_item_new_with_label(label->c_str()) : gtk_separator_menu_item_new();
            if (label) {
                g_object_set_data(G_OBJECT(item), "qel-item", const_cast<char*>(id));
                g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                                     const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qel-item"));
                                     static_cast<Impl*>(data)->raise({"menu", "", "", id});
                                 }),
                                 this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        gtk_widget_show_all(menu);
    }
};

StatusIconTray::StatusIconTray(const std::string& tooltip, const TrayLabels& labels, TrayEventHandler handler)
    : impl_(std::make_unique<Impl>()) {
    auto& d = *impl_;
    d.handler = std::move(handler);
    constexpr int size = 32;
    // The pixmap is ARGB; GdkPixbuf wants RGBA.
    auto argb = app_icon_argb(size);
    auto* rgba = static_cast<guchar*>(g_malloc(argb.size()));
    for (std::size_t i = 0; i < argb.size(); i += 4) {
        rgba[i] = argb[i + 1];
        rgba[i + 1] = argb[i + 2];
        rgba[i + 2] = argb[i + 3];
        rgba[i + 3] = argb[i];
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
                                                 [](guchar* p, gpointer) { g_free(p); }, nullptr);
    d.icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    gtk_status_icon_set_title(d.icon, "Qel Vevu");
    gtk_status_icon_set_tooltip_text(d.icon, tooltip.c_str());
    d.build_menu(labels);
    g_signal_connect(d.icon, "button-press-event", G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* ev, gpointer data) -> gboolean {
                         const char* button = ev->button == 1 ? "left" : ev->button == 3 ? "right" : "middle";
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
                         if (ev->button == 3) gtk_menu_popup_at_pointer(GTK_MENU(self->menu), reinterpret_cast<GdkEvent*>(ev));
                         return TRUE;
                     }),
                     &d);
    gtk_status_icon_set_visible(d.icon, TRUE);
}

StatusIconTray::~StatusIconTray() {
    g_signal_handlers_disconnect_by_data(impl_->icon, impl_.get());
    g_object_unref(impl_->icon);
    if (impl_->menu) {
        gtk_widget_destroy(impl_->menu);
        g_object_unref(impl_->menu);
    }
}

void StatusIconTray::set_labels(const TrayLabels& labels) {
    if (impl_->menu) {
        gtk_widget_destroy(impl_->menu);
        g_object_unref(impl_->menu);
        impl_->menu = nullptr;
    }
    impl_->build_menu(labels);
}

void StatusIconTray::set_tooltip(const std::string& tooltip) { gtk_status_icon_set_tooltip_text(impl_->icon, tooltip.c_str()); }

}  // namespace ovik::platform

G_GNUC_END_IGNORE_DEPRECATIONS
