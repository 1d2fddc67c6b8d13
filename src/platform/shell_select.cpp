#include "platform/shell_select.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/paths.hpp"
#ifdef QEL_WITH_GTK
#include "platform/gtk/gtk_shell.hpp"
#endif

namespace ovik::platform {
namespace {

bool set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

}  // namespace

bool gtk_shell_built() {
#ifdef QEL_WITH_GTK
    return true;
#else
    return false;
#endif
}

ShellKind shell_kind_from_env() {
    const char* v = std::getenv("QEL_SHELL");
    const std::string asked = v == nullptr ? "" : v;
    const bool display = set("DISPLAY") || set("WAYLAND_DISPLAY");
    if (asked.empty()) return gtk_shell_built() && display ? ShellKind::Gtk : ShellKind::Headless;
    if (asked == "headless") return ShellKind::Headless;
    if (asked != "gtk") throw Error("QEL_SHELL must be \"headless\" or \"gtk\", not \"" + asked + "\"");
    if (!gtk_shell_built()) throw Error("QEL_SHELL=gtk: this build has no GTK shell");
    if (!display) throw Error("QEL_SHELL=gtk needs a display, but neither DISPLAY nor WAYLAND_DISPLAY is set");
    return ShellKind::Gtk;
}

bool automation_bridge_from_env() {
    const char* v = std::getenv("QEL_AUTOMATION_BRIDGE");
    return v != nullptr && std::string_view(v) == "1";
}

void start_automation_bridge(Shell& gtk_shell, HeadlessOptions options) {
#ifdef QEL_WITH_GTK
    if (auto* gtk = dynamic_cast<GtkShell*>(&gtk_shell)) return gtk->start_automation_bridge(std::move(options));
#endif
    (void)gtk_shell, (void)options;
}

std::filesystem::path app_cache_dir() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && *cache != '\0') return std::filesystem::path(cache) / kAppIdentifier;
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::filesystem::path(home) / ".cache" / kAppIdentifier;
    return std::filesystem::temp_directory_path() / kAppIdentifier;
}

std::unique_ptr<Shell> make_gtk_shell(core::Runtime& runtime, const std::filesystem::path& data_dir,
                                      const std::filesystem::path& cache_dir) {
#ifdef QEL_WITH_GTK
    return std::make_unique<GtkShell>(runtime, data_dir, cache_dir);
#else
    (void)runtime, (void)data_dir, (void)cache_dir;
    throw Error("QEL_SHELL=gtk: this build has no GTK shell");
#endif
}

}  // namespace ovik::platform
