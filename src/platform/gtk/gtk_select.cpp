// The GTK halves of shell_select.hpp.
#include <memory>
#include <utility>

#include "platform/gtk/gtk_shell.hpp"
#include "platform/shell_select.hpp"

namespace ovik::platform {

std::unique_ptr<Shell> make_gtk_shell(core::Runtime& runtime, const std::filesystem::path& data_dir,
                                      const std::filesystem::path& cache_dir) {
    return std::make_unique<GtkShell>(runtime, data_dir, cache_dir);
}

// The reference is tested for its real type: with a shell of another kind the cast gives null,
// nothing is started, no error is raised and the options are left unused.
void start_automation_bridge(Shell& gtk_shell, HeadlessOptions options) {
    if (auto* gtk = dynamic_cast<GtkShell*>(&gtk_shell)) gtk->start_automation_bridge(std::move(options));
}

}  // namespace ovik::platform
