#pragma once
#include "platform/shell.hpp"

namespace ovik::app {

class App;

// Called for every event of every window.
void on_window_event(App& app, const platform::WindowEvent& event);

}  // namespace ovik::app
