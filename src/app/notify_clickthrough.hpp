#pragma once
// A desktop notification whose click brings the main window back and tells the page which
// chat it was about ("proactive-notification-click").
#include <string>

namespace ovik::platform {
class Shell;
class DesktopNotifier;
}  // namespace ovik::platform

namespace ovik::app {

void notify_clickthrough(platform::Shell& shell, platform::DesktopNotifier& notifier, const std::string& title,
                         const std::string& body, const std::string& card_id, const std::string& vode_id);

}  // namespace ovik::app
