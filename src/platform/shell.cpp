/*
 * Gives shells without a desktop opener or tray their defaults: both throw, so a shell offering
 * either must override it.
 */
#include "platform/shell.hpp"

#include "core/error.hpp"

namespace ovik::platform {

void Shell::open_url(const std::string&) { throw Error("no desktop opener is connected"); }

}  // namespace ovik::platform

namespace ovik::platform {

void Shell::create_tray(const std::string&, const TrayLabels&, TrayEventHandler) { throw Error("no tray is available"); }

}  // namespace ovik::platform
