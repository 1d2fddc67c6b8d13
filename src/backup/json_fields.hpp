#pragma once
// Members of the JSON an archive carries, read without throwing: a missing member, a member of
// another type or a value that is no object reads as absent.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ovik::backup {

inline const nlohmann::json& member(const nlohmann::json& j, const char* key) {
    static const nlohmann::json null;
    if (!j.is_object()) return null;
    auto it = j.find(key);
    return it == j.end() ? null : *it;
}

inline std::optional<std::string> text_of(const nlohmann::json& j, const char* key) {
    const nlohmann::json& v = member(j, key);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

}  // namespace ovik::backup
