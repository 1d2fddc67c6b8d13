/*
 * Decides from the environment which shell to run, whether the automation bridge is on and where
 * the cache lives. An explicit request for GTK that can't be met throws, while an unset choice
 * falls back to headless. Without GTK compiled in, the GTK entry points are defined here as a
 * throw and a no-op.
 */
#include "platform/shell_select.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/paths.hpp"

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
    // With nothing asked, GTK needs both the build and a display; otherwise headless is chosen
    // without an error.
    if (asked.empty()) return gtk_shell_built() && display ? ShellKind::Gtk : ShellKind::Headless;
    if (asked == "headless") return ShellKind::Headless;
    if (asked != "gtk") throw Error("QEL_SHELL must be \"headless\" or \"gtk\", not \"" + asked + "\"");
    if (!gtk_shell_built()) throw Error("QEL_SHELL=gtk: this build has no GTK shell");
    if (!display) throw Error("QEL_SHELL=gtk needs a display, but neither DISPLAY nor WAYLAND_DISPLAY is set");
    return ShellKind::Gtk;
}

bool automation_bridge_from_env() {
    const char* v = std::getenv("QEL_AUTOMATION_BRIDGE");
    // Only the exact text "1" turns it on; "true" or "01" leaves it off.
    return v != nullptr && std::string_view(v) == "1";
}

std::filesystem::path app_cache_dir() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    // With XDG_CACHE_HOME=/c the result is kAppIdentifier under /c; with only HOME=/h it is under
    // /h/.cache. An empty variable counts as unset.
    if (cache != nullptr && *cache != '\0') return std::filesystem::path(cache) / kAppIdentifier;
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::filesystem::path(home) / ".cache" / kAppIdentifier;
    return std::filesystem::temp_directory_path() / kAppIdentifier;
}

// Without GTK there is no shell to make; with it, both live beside the shell (gtk/gtk_select.cpp),
// in the library only the programs that open windows link.
#ifndef QEL_WITH_GTK
std::unique_ptr<Shell> make_gtk_shell(core::Runtime& runtime, const std::filesystem::path& data_dir,
                                      const std::filesystem::path& cache_dir) {
    (void)runtime, (void)data_dir, (void)cache_dir;
    throw Error("QEL_SHELL=gtk: this build has no GTK shell");
}

// Does nothing; the casts only quiet unused-parameter warnings.
void start_automation_bridge(Shell& gtk_shell, HeadlessOptions options) { (void)gtk_shell, (void)options; }
#endif

}  // namespace ovik::platform
