#include "platform/bridge_origin.hpp"

#include <algorithm>
#include <cstdlib>


namespace ovik::platform {
namespace {

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

bool is_port(std::string_view s) {
    if (s.empty() || s.size() > 5) return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v <= 65535;
}

bool loopback_name(std::string_view name) { return name == "127.0.0.1" || iequal(name, "localhost"); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool bridge_host_allowed(std::string_view host, std::uint16_t port) {
    const auto colon = host.rfind(':');
    if (colon == std::string_view::npos) return false;
    return loopback_name(host.substr(0, colon)) && host.substr(colon + 1) == std::to_string(port);
}

bool bridge_origin_allowed(std::string_view origin, const std::vector<std::string>& extra) {
    if (origin.empty() || origin == "null") return true;
    if (std::find(extra.begin(), extra.end(), origin) != extra.end()) return true;
    constexpr std::string_view kScheme = "http://";
    if (origin.size() < kScheme.size() || !iequal(origin.substr(0, kScheme.size()), kScheme)) return false;
    const std::string_view rest = origin.substr(kScheme.size());
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return loopback_name(rest);
    return loopback_name(rest.substr(0, colon)) && is_port(rest.substr(colon + 1));
}

std::vector<std::string> bridge_origins_from_env() {
    std::vector<std::string> out;
    const char* value = std::getenv("QEL_BRIDGE_ORIGINS");
    if (value == nullptr) return out;
    std::string_view rest(value);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view piece = trim(rest.substr(0, comma));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace ovik::platform
