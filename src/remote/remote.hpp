#pragma once
// The remote-access server's state. Empty: no server running.
#include <mutex>
#include <string_view>

namespace ovik::remote {

class Remote {
public:
    static constexpr std::string_view state_key = "remote";

private:
    std::mutex mutex_;
};

}  // namespace ovik::remote
