#pragma once
// The single running backup or restore job. Empty: no job running.
#include <atomic>
#include <string_view>

namespace ovik::backup {

class BackupJob {
public:
    static constexpr std::string_view state_key = "job";

private:
    std::atomic<bool> busy_{false};
};

}  // namespace ovik::backup
