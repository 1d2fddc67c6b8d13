#pragma once
// The busy and cancel flags of one kind of download. The engine and the model download each
// have their own pair, so one of each can run side by side.
#include <atomic>
#include <string_view>

namespace ovik::models {

struct DownloadFlags {
    std::atomic<bool> busy{false};
    std::atomic<bool> cancel{false};
};

// The flags of the two kinds of download, one pair each: a managed state, so each
// application has its own.
struct DownloadJobs {
    static constexpr std::string_view state_key = "downloads";
    DownloadFlags engine;
    DownloadFlags model;
};

// Holds the busy flag for one download and clears it however the download ends.
class BusyGuard {
public:
    explicit BusyGuard(std::atomic<bool>& flag) : flag_(flag) {}
    ~BusyGuard() { flag_.store(false); }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

private:
    std::atomic<bool>& flag_;
};

// Sets the flag by an atomic exchange; "busy" when it was already set.
[[nodiscard]] BusyGuard download_busy_guard(std::atomic<bool>& flag);

}  // namespace ovik::models
