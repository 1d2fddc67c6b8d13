#pragma once
// Opening a link in the desktop's own handler for it (the browser for a web address), started
// with the environment other programs get (spawn_env.hpp).
#include <string>

namespace ovik::platform {

// Throws ovik::Error with the desktop's text when no handler takes the link.
void open_uri_outside(const std::string& url);

}  // namespace ovik::platform
