#pragma once
// The GTK shell's file dialogs: a page's {"t":"dialog","id","kind","multiple","title",
// "defaultPath"} opens the desktop's chooser (GtkFileChooserNative, so a portal is used where
// one runs) over the page's window; the chosen paths go to the dialog handler first, then the
// page gets {"t":"dialog-result","id","paths"}, as with the headless shell. GTK thread only.
#include <gtk/gtk.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "platform/bridge_protocol.hpp"
#include "platform/file_dialogs.hpp"

namespace ovik::platform {

void open_file_chooser(GtkWindow* parent, const std::shared_ptr<bridge::IpcPeer>& page, const nlohmann::json& msg,
                       DialogHandler handler);

}  // namespace ovik::platform
