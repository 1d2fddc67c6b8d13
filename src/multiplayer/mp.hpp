#pragma once
// The hosted multiplayer table and the one guest session. Both empty at start.
#include <mutex>
#include <string_view>

namespace ovik::multiplayer {

class Mp {
public:
    static constexpr std::string_view state_key = "mp";

private:
    std::mutex mutex_;
};

class MpGuest {
public:
    static constexpr std::string_view state_key = "guest";

private:
    std::mutex mutex_;
};

}  // namespace ovik::multiplayer
