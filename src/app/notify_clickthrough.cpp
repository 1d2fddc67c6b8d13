#include "app/notify_clickthrough.hpp"

#include <nlohmann/json.hpp>

#include "app/ignore_failure.hpp"
#include "platform/desktop_notifier.hpp"
#include "platform/shell.hpp"

namespace ovik::app {

void notify_clickthrough(platform::Shell& shell, platform::DesktopNotifier& notifier, const std::string& title,
                         const std::string& body, const std::string& card_id, const std::string& vode_id) {
    // The click arrives on the bus's thread: the window work and the event go to the shell's loop.
    notifier.notify(title, body, [&shell, card_id, vode_id] {
        shell.post([&shell, card_id, vode_id] {
            if (shell.window("main")) {
                for (auto step : {&platform::Shell::unminimize, &platform::Shell::show, &platform::Shell::focus})
                    ignore_failure([&] { (shell.*step)("main"); });
            }
            ignore_failure([&] { shell.emit("proactive-notification-click", {{"cardId", card_id}, {"vodeId", vode_id}}); });
        });
    });
}

}  // namespace ovik::app
