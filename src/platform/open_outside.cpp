#include "platform/open_outside.hpp"

#include <gio/gio.h>

#include "core/error.hpp"
#include "platform/spawn_env.hpp"

namespace ovik::platform {

void open_uri_outside(const std::string& url) {
    GAppLaunchContext* context = g_app_launch_context_new();
    for (const auto& name : names_kept_from_children()) g_app_launch_context_unsetenv(context, name.c_str());
    GError* error = nullptr;
    const gboolean opened = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
    g_object_unref(context);
    if (!opened) {
        std::string text = error != nullptr ? error->message : "the link could not be opened";
        g_clear_error(&error);
        throw Error(text);
    }
}

}  // namespace ovik::platform
