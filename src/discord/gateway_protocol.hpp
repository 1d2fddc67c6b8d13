#pragma once
// The gateway's wire rules that need no socket: the frames the task writes (compact JSON,
// members in key order), the gateway address, HELLO, and what each close code means.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ovik::discord {

// GUILDS, GUILD_MESSAGES and MESSAGE_CONTENT.
inline constexpr std::uint64_t kGatewayIntents = 33281;
// The system this build runs on, sent in IDENTIFY's properties.
inline constexpr const char* kGatewayOs = "linux";

std::string gateway_identify_payload(std::string_view token);
std::string gateway_resume_payload(std::string_view token, std::string_view session_id,
                                   std::optional<std::uint64_t> seq);
std::string gateway_heartbeat_payload(std::optional<std::uint64_t> seq);

// Every trailing "/" removed, then "/?v=10&encoding=json".
std::string gateway_url(std::string_view base);

// The resume address of READY when it may be used: wss://, or ws:// on a loopback host while
// the default gateway is itself a ws:// loopback address.
bool resume_url_allowed(std::string_view url, std::string_view default_url);

struct GatewayAddress {
    bool tls = true;
    std::string host;    // without brackets for an IPv6 literal
    std::string port;    // from the URL, else 443 (80 for ws://)
    std::string target;  // path and query, at least "/"
};
// Nothing for anything but a wss:// or ws:// address with a host.
std::optional<GatewayAddress> parse_gateway_address(std::string_view url);

// HELLO's heartbeat interval in milliseconds: op 10 with a positive unsigned
// `heartbeat_interval` in `d`; nothing for anything else.
std::optional<std::uint64_t> hello_interval(const nlohmann::json& frame);

enum class CloseKind { Fatal, DropSession, Keep };
struct CloseAction {
    CloseKind kind;
    std::string reason;  // Fatal only
};
CloseAction close_action(int code);

}  // namespace ovik::discord
