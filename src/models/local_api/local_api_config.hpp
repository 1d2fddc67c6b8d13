#pragma once
// The local API's stored record (settings key "local_api", sealed like every setting), the
// settings screen's patch and the status the three settings commands answer.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/record_decode.hpp"

namespace ovik::models {

inline constexpr std::string_view kLocalApiSettingsKey = "local_api";
inline constexpr std::uint16_t kLocalApiDefaultPort = 47823;

struct LocalApiConfig {
    bool enabled = false;
    std::uint16_t port = kLocalApiDefaultPort;
    std::string token;
    bool allow_debug_log = false;
    std::uint32_t per_hour = 10;

    bool operator==(const LocalApiConfig&) const = default;
};

// The stored text read strictly: absent, not JSON, a repeated member, or a member of the wrong
// type or out of range all give the defaults; unknown members are ignored; nothing is clamped.
LocalApiConfig local_api_config_read(const std::optional<std::string>& text);
// Compact, members in the record's order.
std::string local_api_config_write(const LocalApiConfig& config);

struct LocalApiPatch {
    std::optional<bool> enabled;
    std::optional<std::uint16_t> port;
    std::optional<bool> allowDebugLog;
    std::optional<std::uint32_t> perHour;
};

// The patch over the record: ports of 1024 or less become 1024, perHour is held to 1-100, and
// an enabled record without a token gets a fresh one.
LocalApiConfig local_api_patch_apply(LocalApiConfig config, const LocalApiPatch& patch);

// "qel_" and 32 random bytes as base64url: 47 characters.
std::string local_api_token_new();

// The status record, members in order: enabled, running, port, token, allowDebugLog, perHour,
// error (the start attempt's sentence or null).
nlohmann::ordered_json local_api_status_json(const LocalApiConfig& config, bool running,
                                             const std::optional<std::string>& error);

}  // namespace ovik::models

template <>
struct ovik::ipc::Record<ovik::models::LocalApiPatch> {
    static constexpr std::string_view name = "LocalApiPatch";
    static constexpr bool positional = false;
    static constexpr auto fields = std::tuple{
        ipc::field::optional("enabled", &models::LocalApiPatch::enabled),
        ipc::field::optional("port", &models::LocalApiPatch::port),
        ipc::field::optional("allowDebugLog", &models::LocalApiPatch::allowDebugLog),
        ipc::field::optional("perHour", &models::LocalApiPatch::perHour),
    };
};
