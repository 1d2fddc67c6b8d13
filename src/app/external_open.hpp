#pragma once
// Files and links handed to the application that wait for the page to take them.
#include <mutex>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovik::app {

class ExternalOpen {
public:
    static constexpr std::string_view state_key = "state";

private:
    std::mutex mutex_;
    std::vector<nlohmann::json> pending_;
};

}  // namespace ovik::app
