#pragma once
// Files and links handed to the application that wait for the page to take them, and the
// deep-link intake that feeds them: every URL is first offered to the browser hand-off, which
// consumes its own links; the application's other links are queued and announced.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovik::account {
class HandoffState;
}
namespace ovik::platform {
class Shell;
}

namespace ovik::app {

struct PendingOpen {
    enum class Kind { File, Link };
    Kind kind;
    std::string text;

    bool operator==(const PendingOpen&) const = default;
};

class ExternalOpen {
public:
    static constexpr std::string_view state_key = "state";

    // Appends each item unless an equal one is pending.
    void add(const std::vector<PendingOpen>& items);
    std::vector<PendingOpen> take_all();

private:
    std::mutex mutex_;
    std::vector<PendingOpen> pending_;
};

// The links to queue: hand-off links are consumed, other "qelchat://" links kept.
std::vector<PendingOpen> deep_link_filter(account::HandoffState& handoff, const std::vector<std::string>& urls);
// Queues the items, brings the main window forward and raises `external-open`.
void external_open_args(platform::Shell& shell, ExternalOpen& opens, const std::vector<PendingOpen>& items);
// The shell event "deep-link://new-url": a JSON array of URL texts.
void deep_link_listener(platform::Shell& shell, ExternalOpen& opens, account::HandoffState& handoff,
                        const nlohmann::json& payload);
// The command: the page items of everything pending (links as {"kind":"url","url"}).
nlohmann::ordered_json take_external_opens(ExternalOpen& opens);

}  // namespace ovik::app
