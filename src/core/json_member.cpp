/*
 * Looks a key up by reference, falling back to one static null shared by all calls.
 */
#include "core/json_member.hpp"

namespace ovik::core {

const nlohmann::json& json_member(const nlohmann::json& j, const char* key) {
    static const nlohmann::json null_value;
    if (!j.is_object()) return null_value;
    auto it = j.find(key);
    return it == j.end() ? null_value : *it;
}

}  // namespace ovik::core
