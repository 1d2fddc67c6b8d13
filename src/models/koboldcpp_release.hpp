#pragma once
// The latest engine release on the code host and the asset of it that suits this machine.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/endpoints.hpp"
#include "core/http_engine.hpp"

namespace ovik::models {

struct KcppAsset {
    std::string version;  // tag without its leading "v"s
    std::string name;
    std::string url;
    std::string sha256;  // 64 lower-case hex digits
    std::uint64_t size = 0;
    bool cuda = false;
};

// The page's view of a release: version, name, size, cuda.
nlohmann::json kcpp_release_json(const KcppAsset& a);

// "sha256:" and 64 hex digits of either case -> the digits lowered.
std::optional<std::string> parse_sha256_digest(const std::string& text);

// The asset for the operating system ("windows", "linux") and processor ("x86_64"); fails
// with "unsupported", "noasset" or "nodigest".
KcppAsset koboldcpp_pick_asset(const nlohmann::json& release, const std::string& os, const std::string& cpu, bool cuda,
                               const core::CodeHost& host);

// This machine's names for the pick.
std::string host_os_name();
std::string host_cpu_name();

// Reads the latest release through the code host's API and picks this machine's asset;
// fails with "network" or the pick's words.
core::Task<KcppAsset> koboldcpp_latest_release(core::HttpEngine& http, core::CodeHost host, bool nvidia);

}  // namespace ovik::models
