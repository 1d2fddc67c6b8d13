/*
 * Carries the settings between stored JSON, the struct and the status shown to the page. Reading
 * takes a record whole or falls back to the defaults, with each refusal thrown as Error to a
 * single catch. Limits apply only when a patch is laid over the record, so a stored value outside
 * them survives until its member is patched.
 */
#include "models/local_api/local_api_config.hpp"

#include <algorithm>
#include <limits>

#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "core/random.hpp"

namespace ovik::models {
namespace {

using Json = nlohmann::json;

// A member of the record, or nothing when absent; throws when it has the wrong type or range.
template <class T>
std::optional<T> member(const Json& object, const char* name) {
    const auto it = object.find(name);
    // Only a missing member counts as absent; a null one goes on and throws as the wrong type.
    if (it == object.end()) return std::nullopt;
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) throw Error("wrong type");
        return it->get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) throw Error("wrong type");
        return it->get<std::string>();
    } else {
        // Negative numbers and fractions are refused, and the range is tested at 64 bits before
        // narrowing: port 65536 throws instead of wrapping to 0.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<T>::max())
            throw Error("wrong type");
        return static_cast<T>(it->get<std::uint64_t>());
    }
}

}  // namespace

LocalApiConfig local_api_config_read(const std::optional<std::string>& text) {
    if (!text) return {};
    try {
        const Json value = core::json_read_strict(*text);
        if (!value.is_object()) return {};
        // Starts from the defaults, so an absent member keeps its own.
        LocalApiConfig c;
        if (auto v = member<bool>(value, "enabled")) c.enabled = *v;
        if (auto v = member<std::uint16_t>(value, "port")) c.port = *v;
        if (auto v = member<std::string>(value, "token")) c.token = *v;
        if (auto v = member<bool>(value, "allowDebugLog")) c.allow_debug_log = *v;
        if (auto v = member<std::uint32_t>(value, "perHour")) c.per_hour = *v;
        return c;
    } catch (const Error&) {
        // Members already read are dropped too: a valid "enabled" followed by a port of "80" in
        // quotes gives the disabled default.
        return {};
    }
}

std::string local_api_config_write(const LocalApiConfig& c) {
    nlohmann::ordered_json out;
    out["enabled"] = c.enabled;
    out["port"] = c.port;
    out["token"] = c.token;
    out["allowDebugLog"] = c.allow_debug_log;
    out["perHour"] = c.per_hour;
    return out.dump();
}

LocalApiConfig local_api_patch_apply(LocalApiConfig c, const LocalApiPatch& patch) {
    if (patch.enabled) c.enabled = *patch.enabled;
    if (patch.allowDebugLog) c.allow_debug_log = *patch.allowDebugLog;
    // Port 80 becomes 1024; the type itself sets the upper bound of 65535.
    if (patch.port) c.port = std::max<std::uint16_t>(*patch.port, 1024);
    if (patch.perHour) c.per_hour = std::clamp<std::uint32_t>(*patch.perHour, 1, 100);
    // Tested after the patch is in, so switching the API on creates the token, which the gate
    // requires to be non-empty. An existing token is kept.
    if (c.enabled && c.token.empty()) c.token = local_api_token_new();
    return c;
}

std::string local_api_token_new() { return "qel_" + core::random_token(32); }

nlohmann::ordered_json local_api_status_json(const LocalApiConfig& c, bool running,
                                             const std::optional<std::string>& error) {
    nlohmann::ordered_json out;
    out["enabled"] = c.enabled;
    out["running"] = running;
    out["port"] = c.port;
    out["token"] = c.token;
    out["allowDebugLog"] = c.allow_debug_log;
    out["perHour"] = c.per_hour;
    // The member is present even without an error, as an explicit null.
    out["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
    return out;
}

}  // namespace ovik::models
