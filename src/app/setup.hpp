#pragma once
// The setup hook: start-up work that needs the built application.
#include <string>
#include <vector>

#include "core/app_version.hpp"

namespace ovik::app {

class App;

// The running version lives in core (the HTTP client's user agent reads it).
using core::app_version;
using core::set_app_version;

void app_setup(App& app, const std::vector<std::string>& args);

}  // namespace ovik::app
