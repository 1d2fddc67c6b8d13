/*
 * Probes the render nodes and, on X11, the server's extensions, and from the answer decides
 * whether WebKit is told through the environment to leave its DMA-BUF renderer off. A non-empty
 * value already in the environment skips the probes.
 */
#include "platform/gtk/renderer_fallback.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace ovik::platform {
namespace {

constexpr const char* kSwitch = "WEBKIT_DISABLE_DMABUF_RENDERER";

bool render_node_opens() {
    namespace fs = std::filesystem;
    // With an error code, a missing /dev/dri ends the loop and counts as no node instead of
    // throwing.
    std::error_code ec;
    for (fs::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with("renderD")) continue;
        const int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC);
        // A node this process may not open is passed over, since a later one may still open.
        if (fd < 0) continue;
        ::close(fd);
        return true;
    }
    return false;
}

bool x_server_has_dri3(GdkDisplay* display) {
    int opcode = 0, first_event = 0, first_error = 0;
    return XQueryExtension(gdk_x11_display_get_xdisplay(display), "DRI3", &opcode, &first_event, &first_error) != 0;
}

}  // namespace

bool dmabuf_renderer_usable(GdkDisplay* display) {
    if (!render_node_opens()) return false;
    // Only an X11 display can be asked for DRI3; on Wayland, or with no display, the render node
    // alone decides.
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) return x_server_has_dri3(display);
    return true;
}

void fall_back_from_dmabuf_renderer(GdkDisplay* display) {
    const char* set = std::getenv(kSwitch);
    if (set != nullptr && *set != '\0') return;
    if (dmabuf_renderer_usable(display)) return;
    // Before any view, so WebKit reads it when it picks its renderer. The runtime's threads
    // are idle at this point and read no environment.
    ::setenv(kSwitch, "1", 0);
    std::cerr << "[shell] no usable GPU render node or no DRI3 on this display: WebKit's DMA-BUF renderer is off\n";
}

}  // namespace ovik::platform
