#pragma once
// The desktop's monitors, for shells that can list them.
#include <mutex>
#include <vector>

namespace ovik::platform {

struct Monitor {
    int x = 0, y = 0, width = 0, height = 0;  // in the units of the shell's window records
    double scale = 1.0;
    bool operator==(const Monitor&) const = default;
};

class MonitorSource {
public:
    // Empty when the listing fails.
    virtual std::vector<Monitor> monitors() const = 0;

protected:
    ~MonitorSource() = default;
};

// A list set from outside (the headless shell's `/platform` socket), read from any thread.
class MonitorList {
public:
    void set(std::vector<Monitor> list) {
        std::lock_guard lock(mutex_);
        list_ = std::move(list);
    }
    std::vector<Monitor> get() const {
        std::lock_guard lock(mutex_);
        return list_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Monitor> list_;
};

}  // namespace ovik::platform
