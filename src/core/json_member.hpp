#pragma once
// Reading members of documents whose shape is not guaranteed.
#include <nlohmann/json.hpp>

namespace ovik::core {

// The member `key` of `j` when `j` is an object holding it, else null.
const nlohmann::json& json_member(const nlohmann::json& j, const char* key);

}  // namespace ovik::core
