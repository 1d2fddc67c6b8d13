#pragma once
// The navigation guard of the web views: only about: pages and the application's own pages
// (qel-app://localhost) are loaded; links to the web and to mail go to the system's browser.
#include <string>

namespace ovik::platform {

inline constexpr const char* kAppPageOrigin = "qel-app://localhost";

bool navigation_allowed(const std::string& url);

// A link the guard hands to the system's opener instead (http, https, mailto).
bool opens_outside(const std::string& url);

// What the guard logs for a refused URL: its origin ("scheme://host" and ":port" when not the
// scheme's default), or "null" for a URL without one. Path, query and fragment never appear.
std::string navigation_origin(const std::string& url);

// Writes the guard's one line for a refused `url` to standard error.
void log_refused_navigation(const std::string& url);

}  // namespace ovik::platform
