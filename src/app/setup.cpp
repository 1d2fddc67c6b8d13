#include "app/setup.hpp"

#include <mutex>

#include "app/app.hpp"
#include "app/builder.hpp"

namespace ovik::app {
namespace {

std::once_flag g_version_once;
std::string g_version;
std::atomic<bool> g_version_set{false};

}  // namespace

void set_app_version(const std::string& version) {
    std::call_once(g_version_once, [&] {
        g_version = version;
        g_version_set.store(true, std::memory_order_release);
    });
}

std::string app_version() {
    return g_version_set.load(std::memory_order_acquire) ? g_version : std::string(kVersion);
}

void app_setup(App& app, const std::vector<std::string>& /*args*/) {
    // 1. The running version.
    set_app_version(kVersion);

    // 14. The main window: shown and focused. (Geometry, tray start and the steps between
    // arrive with their own subsystems.)
    auto& shell = app.shell();
    if (!shell.window("main")) return;
    shell.show("main");
    shell.focus("main");
}

}  // namespace ovik::app
