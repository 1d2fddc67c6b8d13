#pragma once
// The user choosing paths in a file dialog, as the headless shell's /platform side answers it:
// the page asks, the desktop client answers, and the page's result comes back.
#include <string>
#include <vector>

#include "support/bridge_client.hpp"

namespace ovik::test {

// The paths the page got back.
inline Json choose_in_dialog(BridgeClient& page, BridgeClient& desktop, const std::string& kind,
                             const std::vector<std::string>& paths) {
    static int next = 9000;
    const int id = ++next;
    page.send(Json{{"t", "dialog"}, {"id", id}, {"kind", kind}, {"multiple", paths.size() > 1}});
    const Json asked = desktop.wait_for([&](const Json& m) { return m.value("t", "") == "dialog" && m.value("kind", "") == kind; });
    desktop.send(Json{{"t", "dialog-result"}, {"id", asked["id"]}, {"paths", paths}});
    return page.wait_for([&](const Json& m) { return m.value("t", "") == "dialog-result" && m.value("id", -1) == id; })["paths"];
}

}  // namespace ovik::test
