#pragma once
// The setup hook: start-up work that needs the built application.
#include <string>
#include <vector>

namespace ovik::app {

class App;

// Records the running version once; later sets are dropped.
void set_app_version(const std::string& version);
// The running version, or the built-in "1.1.5" before the hook set it.
std::string app_version();

void app_setup(App& app, const std::vector<std::string>& args);

}  // namespace ovik::app
