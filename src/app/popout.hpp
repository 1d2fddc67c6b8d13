#pragma once
// Pop-out windows: "popout-" + a kind, each loading the application's page with its own query.
#include <string>

#include "platform/shell.hpp"

namespace ovik::app {

class WindowGeometry;

// The window of a pop-out label, as it is built (hidden; its kind's size and settings).
platform::WindowConfig popout_config(const std::string& label, const std::string& query, const std::string& title);

// The command. Fails with "Not a pop-out window." for a label that is not "popout-" + a kind.
void popout_open(platform::Shell& shell, WindowGeometry& geometry, const std::string& label, const std::string& query, const std::string& title);

}  // namespace ovik::app
