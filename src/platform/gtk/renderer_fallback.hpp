#pragma once
// WebKit's DMA-BUF renderer draws the page into buffers of a GPU render node and hands them to
// the display. With no render node it can open, or on an X server without DRI3 (Xvfb, many
// remote desktops), the window stays blank while the page runs. There the shell turns that
// renderer off before the first view is made, so WebKit draws the page its older way.
#include <gdk/gdk.h>

namespace ovik::platform {

// True where the renderer can work: a /dev/dri/renderD* node opens for reading and writing
// and, on X11, the server offers DRI3.
bool dmabuf_renderer_usable(GdkDisplay* display);

// Sets WEBKIT_DISABLE_DMABUF_RENDERER=1 (and says so on stderr) where the renderer cannot
// work; a value already set by the user is left as it is. Call before any web view exists.
void fall_back_from_dmabuf_renderer(GdkDisplay* display);

}  // namespace ovik::platform
