#pragma once
// Index values derived from a chat document.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ovik::storage {

// The shown name of the chat's temporary persona, when `tempPersona.id` is a text that does
// not begin with "adv_" and equals `personaId`: `displayName` trimmed, else `name` trimmed,
// else "You". Nothing otherwise.
std::optional<std::string> vode_temp_persona(const nlohmann::json& doc);

// The number of distinct non-empty texts in `groupMembers`; 0 when it is not an array.
std::int64_t vode_group_size(const nlohmann::json& doc);

}  // namespace ovik::storage
