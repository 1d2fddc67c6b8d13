#pragma once
// The headless shell's tray: what it shows (for the `/platform` socket's `tray-state` query)
// and the handler that the socket's tray clicks and menu items reach.
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/tray_types.hpp"

namespace ovik::platform {

class TrayRecord {
public:
    void create(std::string tooltip, TrayLabels labels, TrayEventHandler handler);
    bool exists() const;
    void set_labels(const TrayLabels& labels);
    void set_tooltip(const std::string& tooltip);
    // null without a tray, else {"tooltip", "labels": {"show", "hide", "quit"}}.
    nlohmann::json state() const;
    // The handler, when there is a tray.
    TrayEventHandler handler() const;

private:
    mutable std::mutex mutex_;
    bool exists_ = false;
    std::string tooltip_;
    TrayLabels labels_;
    TrayEventHandler handler_;
};

}  // namespace ovik::platform
