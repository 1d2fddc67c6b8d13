#pragma once
// The extension network broker's state: three empty tables.
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ovik::extensions {

class NetState {
public:
    static constexpr std::string_view state_key = "net";

private:
    std::mutex mutex_;
    std::map<std::string, nlohmann::json> plans_, buckets_, streaks_;
};

}  // namespace ovik::extensions
