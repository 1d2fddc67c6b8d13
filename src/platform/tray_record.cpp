/*
 * Holds the tray's tooltip, labels and event handler behind one mutex. Until create() has run, the
 * setters drop their values and the getters report no tray; a second create() replaces everything.
 */
#include "platform/tray_record.hpp"

namespace ovik::platform {

void TrayRecord::create(std::string tooltip, TrayLabels labels, TrayEventHandler handler) {
    std::lock_guard lock(mutex_);
    exists_ = true;
    tooltip_ = std::move(tooltip);
    labels_ = std::move(labels);
    handler_ = std::move(handler);
}

bool TrayRecord::exists() const {
    std::lock_guard lock(mutex_);
    return exists_;
}

void TrayRecord::set_labels(const TrayLabels& labels) {
    std::lock_guard lock(mutex_);
    if (exists_) labels_ = labels;
}

void TrayRecord::set_tooltip(const std::string& tooltip) {
    std::lock_guard lock(mutex_);
    if (exists_) tooltip_ = tooltip;
}

nlohmann::json TrayRecord::state() const {
    std::lock_guard lock(mutex_);
    if (!exists_) return nullptr;
    return {{"tooltip", tooltip_}, {"labels", {{"show", labels_.show}, {"hide", labels_.hide}, {"quit", labels_.quit}}}};
}

// Returns a copy, so the caller runs the handler after the lock is released and the handler may
// itself use this record.
TrayEventHandler TrayRecord::handler() const {
    std::lock_guard lock(mutex_);
    return exists_ ? handler_ : TrayEventHandler{};
}

}  // namespace ovik::platform
