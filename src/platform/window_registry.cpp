/*
 * Keeps the state of the open windows in creation order, looked up by label. The public methods
 * take the mutex and then search the list, and the getters return copies, so no caller holds a
 * reference into the list after the lock is gone. The two free functions at the end build a state
 * from a config and turn a state into JSON, without touching the registry.
 */
#include "platform/window_registry.hpp"

#include <algorithm>

namespace ovik::platform {

// The caller must already hold mutex_. The pointer goes stale once a window is added or removed,
// so it must not outlive the lock.
WindowState* WindowRegistry::find(const std::string& label) {
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const WindowState& w) { return w.label == label; });
    return it == windows_.end() ? nullptr : &*it;
}

bool WindowRegistry::create(const WindowConfig& config) {
    std::lock_guard lock(mutex_);
    // A label already in use is refused and its window left as it is, which keeps labels unique.
    if (find(config.label) != nullptr) return false;
    windows_.push_back(window_state_from(config));
    return true;
}

std::optional<WindowState> WindowRegistry::get(const std::string& label) const {
    std::lock_guard lock(mutex_);
    // The cast only lets this const method share find(); the window is read and copied, not
    // changed.
    auto* w = const_cast<WindowRegistry*>(this)->find(label);
    if (w == nullptr) return std::nullopt;
    return *w;
}

std::vector<std::string> WindowRegistry::labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(windows_.size());
    for (const auto& w : windows_) out.push_back(w.label);
    return out;
}

std::vector<WindowState> WindowRegistry::all() const {
    std::lock_guard lock(mutex_);
    return windows_;
}

// The change runs under the lock, so other threads see all of it or nothing, and wait while it
// runs. It should be short, must not keep the reference, and should leave the label alone, since
// lookups go by it.
bool WindowRegistry::update(const std::string& label, const std::function<void(WindowState&)>& change) {
    std::lock_guard lock(mutex_);
    auto* w = find(label);
    if (w == nullptr) return false;
    change(*w);
    return true;
}

bool WindowRegistry::remove(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const WindowState& w) { return w.label == label; });
    if (it == windows_.end()) return false;
    windows_.erase(it);
    return true;
}

bool WindowRegistry::set_focus(const std::string& label, bool focused) {
    std::lock_guard lock(mutex_);
    auto* target = find(label);
    if (target == nullptr) return false;
    // Focusing one window first clears the flag on the others; removing focus touches only the
    // target. An unknown label has returned by now, so it cannot cost the current window its
    // focus.
    if (focused) {
        for (auto& w : windows_) w.focused = false;
    }
    target->focused = focused;
    return true;
}

WindowState window_state_from(const WindowConfig& config) {
    WindowState w;
    w.label = config.label;
    w.title = config.title;
    // The kind's minimum wins over a smaller request: a width of 300 with a minimum of 400 gives
    // 400. A missing position becomes 0, and fields not set here keep their defaults.
    w.width = std::max(config.width, config.kind.min_width);
    w.height = std::max(config.height, config.kind.min_height);
    w.x = config.x.value_or(0);
    w.y = config.y.value_or(0);
    w.visible = config.visible;
    w.url = config.url;
    w.kind = config.kind;
    return w;
}

Json window_state_json(const WindowState& w) {
    Json out{{"label", w.label},         {"title", w.title},         {"width", w.width},
                {"height", w.height},       {"x", w.x},                 {"y", w.y},
                {"maximized", w.maximized}, {"minimized", w.minimized}, {"visible", w.visible},
                {"focused", w.focused},     {"url", w.url}};
    const WindowKind& k = w.kind;
    out["kind"] = {{"minWidth", k.min_width},         {"minHeight", k.min_height},  {"transparent", k.transparent},
                   {"decorations", k.decorations},    {"resizable", k.resizable},   {"alwaysOnTop", k.always_on_top},
                   {"focusOnCreate", k.focus_on_create}, {"skipTaskbar", k.skip_taskbar}};
    // The key is left out, not set to null, while the scale is unknown.
    if (w.scale) out["scale"] = *w.scale;
    return out;
}

}  // namespace ovik::platform
