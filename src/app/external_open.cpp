#include "app/external_open.hpp"

#include <algorithm>

#include "account/handoff.hpp"
#include "core/ascii.hpp"
#include "platform/shell.hpp"

namespace ovik::app {
void ExternalOpen::add(const std::vector<PendingOpen>& items) {
    std::lock_guard lock(mutex_);
    for (const auto& item : items)
        if (std::find(pending_.begin(), pending_.end(), item) == pending_.end()) pending_.push_back(item);
}

std::vector<PendingOpen> ExternalOpen::take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, {});
}

std::vector<PendingOpen> deep_link_filter(account::HandoffState& handoff, const std::vector<std::string>& urls) {
    std::vector<PendingOpen> out;
    for (const auto& url : urls) {
        if (handoff.code_from_url(url)) continue;
        if (core::ascii_lower(url).starts_with("qelchat://")) out.push_back({PendingOpen::Kind::Link, url});
    }
    return out;
}

void external_open_args(platform::Shell& shell, ExternalOpen& opens, const std::vector<PendingOpen>& items) {
    if (items.empty()) return;
    opens.add(items);
    if (shell.window("main")) {
        for (auto step : {&platform::Shell::show, &platform::Shell::unminimize, &platform::Shell::focus}) {
            try {
                (shell.*step)("main");
            } catch (const std::exception&) {
            }
        }
    }
    try {
        shell.emit("external-open", nullptr);
    } catch (const std::exception&) {
    }
}

void deep_link_listener(platform::Shell& shell, ExternalOpen& opens, account::HandoffState& handoff,
                        const nlohmann::json& payload) {
    if (!payload.is_array()) return;
    std::vector<std::string> urls;
    for (const auto& u : payload)
        if (u.is_string()) urls.push_back(u.get<std::string>());
    external_open_args(shell, opens, deep_link_filter(handoff, urls));
}

nlohmann::ordered_json take_external_opens(ExternalOpen& opens) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // Files are queued only by the command-line and second-launch intake, which arrive with
    // the card inbox; nothing queues one yet.
    for (const auto& item : opens.take_all())
        if (item.kind == PendingOpen::Kind::Link) out.push_back({{"kind", "url"}, {"url", item.text}});
    return out;
}

}  // namespace ovik::app
