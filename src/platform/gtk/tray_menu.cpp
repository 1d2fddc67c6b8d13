/*
 * Builds a GtkMenu from the labels and reports the chosen entry by a fixed identifier, so the
 * receiver does not depend on the label text. GTK menu items are not relabelled in place: new
 * labels mean dropping the whole menu and building another. Each item's handler holds `this`,
 * which is why the class cannot be copied and the destructor drops the menu.
 */
#include "platform/gtk/tray_menu.hpp"

#include <iostream>
#include <utility>

#include "core/error.hpp"

namespace ovik::platform {

TrayMenu::TrayMenu(const TrayLabels& labels, std::function<void(const char* item)> chosen) : chosen_(std::move(chosen)) {
    build(labels);
}

TrayMenu::~TrayMenu() { drop(); }

void TrayMenu::set_labels(const TrayLabels& labels) {
    drop();
    build(labels);
}

void TrayMenu::popup(const GdkEvent* trigger) {
    if (trigger) {
        gtk_menu_popup_at_pointer(GTK_MENU(menu_), trigger);
        return;
    }
    // A request over the bus carries no GTK event: the classic call opens at the pointer with
    // the current time.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, nullptr, nullptr, 0, gtk_get_current_event_time());
    G_GNUC_END_IGNORE_DEPRECATIONS
}

void TrayMenu::build(const TrayLabels& labels) {
    menu_ = gtk_menu_new();
    // A new widget's reference is floating; sinking it makes this object an owner, and drop()
    // releases that reference.
    g_object_ref_sink(menu_);
    // The pair with a null label becomes the separator, which gets no identifier and no handler.
    for (auto [id, label] : {std::pair{"show", &labels.show}, std::pair{"hide", &labels.hide},
                             std::pair{"", static_cast<const std::string*>(nullptr)}, std::pair{"quit", &labels.quit}}) {
        GtkWidget* item = label ? gtk_menu_item_new_with_label(label->c_str()) : gtk_separator_menu_item_new();
        if (label) {
            // The identifiers are string literals, so the item can keep the bare pointer with
            // nothing to copy or free.
            g_object_set_data(G_OBJECT(item), "qel-item", const_cast<char*>(id));
            g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                                 const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qel-item"));
                                 // Nothing may be thrown back into GTK.
                                 try {
                                     static_cast<TrayMenu*>(data)->chosen_(id);
                                 } catch (const std::exception& e) {
                                     std::cerr << "[tray] a tray handler failed: " << error_text(e) << "\n";
                                 }
                             }),
                             this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    gtk_widget_show_all(menu_);
}

void TrayMenu::drop() {
    if (!menu_) return;
    // Destroying takes the menu and its items apart in GTK, but our own reference still needs the
    // unref. The null pointer then makes a second drop() do nothing.
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    menu_ = nullptr;
}

}  // namespace ovik::platform
