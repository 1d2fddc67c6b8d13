/*
 * Builds a GdkPixbuf from the icon's RGBA bytes, copied into a heap block that the pixbuf frees,
 * since it keeps the pointer while `rgba` ends with the call.
 */
#include "platform/gtk/icon_pixbuf.hpp"

#include <cstring>

#include "platform/app_icon.hpp"

namespace ovik::platform {

GdkPixbuf* app_icon_pixbuf(int size) {
    const auto rgba = app_icon_rgba(size);
    auto* pixels = static_cast<guchar*>(g_malloc(rgba.size()));
    std::memcpy(pixels, rgba.data(), rgba.size());
    return gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
                                    [](guchar* p, gpointer) { g_free(p); }, nullptr);
}

}  // namespace ovik::platform
