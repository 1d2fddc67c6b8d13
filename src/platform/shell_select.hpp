#pragma once
// Which shell this start runs: QEL_SHELL=headless|gtk; unset, the GTK shell when it was built
// and a display is named (DISPLAY or WAYLAND_DISPLAY), the headless one otherwise.
#include <filesystem>
#include <memory>

#include "core/runtime.hpp"
#include "platform/headless_shell.hpp"
#include "platform/shell.hpp"

namespace ovik::platform {

enum class ShellKind { Headless, Gtk };

// Throws ovik::Error with one line when QEL_SHELL names an unknown shell, or asks for the GTK
// shell where it was not built or no display is named.
ShellKind shell_kind_from_env();

bool gtk_shell_built();

// The GTK shell: windows with web views on the display, opened on the calling (main) thread,
// whose GTK main loop becomes the shell's loop. Site data and the HTTP cache of the web views
// live below `data_dir` and `cache_dir`. Throws ovik::Error when the display cannot be opened
// or the shell was not built.
std::unique_ptr<Shell> make_gtk_shell(core::Runtime& runtime, const std::filesystem::path& data_dir,
                                      const std::filesystem::path& cache_dir);

// QEL_AUTOMATION_BRIDGE=1: the GTK shell runs the loopback bridge too (off otherwise).
bool automation_bridge_from_env();
// Starts that bridge on a shell made by make_gtk_shell(); throws when it cannot be bound.
void start_automation_bridge(Shell& gtk_shell, HeadlessOptions options);

// $XDG_CACHE_HOME/vode.qel.desktop (default ~/.cache/...).
std::filesystem::path app_cache_dir();

}  // namespace ovik::platform
