#pragma once
// The Discord bot connection: not connected, one empty map.
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace ovik::discord {

class Discord {
public:
    static constexpr std::string_view state_key = "discord";

private:
    std::mutex mutex_;
    std::map<std::string, std::string> channels_;
};

}  // namespace ovik::discord
