#pragma once
// A string member of a JSON body as the fakes read one: anything else is empty.
#include <string>

#include <nlohmann/json.hpp>

namespace ovik::fakes {

inline std::string json_text(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace ovik::fakes
