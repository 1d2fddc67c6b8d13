#pragma once
// Files and links handed to the application that wait for the page to take them, and the
// deep-link intake that feeds them: every URL is first offered to the browser hand-off, which
// consumes its own links; the application's other links are queued and announced.
#include <functional>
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

    // Called with the path of each file handed to the page, after its bytes were read (the
    // card inbox deletes its own files there). Set before the page can call.
    void set_file_taken_hook(std::function<void(const std::string& path)> hook) { file_taken_ = std::move(hook); }
    void file_taken(const std::string& path) const {
        if (file_taken_) file_taken_(path);
    }

private:
    std::mutex mutex_;
    std::vector<PendingOpen> pending_;
    std::function<void(const std::string&)> file_taken_;
};

// The largest card file handed to the page (64 MiB; exactly that still passes).
inline constexpr std::size_t kMaxOpenFileBytes = 64u * 1024 * 1024;

// The arguments after the program path that name existing card files (.png, .json, .ovik,
// .charx in any case), in their order and as given; options and the name after "--account"
// are never files.
std::vector<std::string> open_file_arg_filter(const std::vector<std::string>& args);

// The links to queue: hand-off links are consumed, other "qelchat://" links kept.
std::vector<PendingOpen> deep_link_filter(account::HandoffState& handoff, const std::vector<std::string>& urls);
// Queues the items, brings the main window forward and raises `external-open`.
void external_open_args(platform::Shell& shell, ExternalOpen& opens, const std::vector<PendingOpen>& items);
// The shell event "deep-link://new-url": a JSON array of URL texts.
void deep_link_listener(platform::Shell& shell, ExternalOpen& opens, account::HandoffState& handoff,
                        const nlohmann::json& payload);
// The command: the page items of everything pending (links as {"kind":"url","url"}, files as
// {"kind":"file","name","data"} with the bytes in base64). A file that is gone, not regular,
// or larger than kMaxOpenFileBytes is dropped without a word.
nlohmann::ordered_json take_external_opens(ExternalOpen& opens);

}  // namespace ovik::app
