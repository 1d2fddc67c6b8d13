#pragma once
// The application's icon as a GdkPixbuf, for the windows and the X11 status icon.
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace ovik::platform {

// A new reference, `size` x `size`.
GdkPixbuf* app_icon_pixbuf(int size);

}  // namespace ovik::platform
