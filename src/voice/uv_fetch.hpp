#pragma once
// Phase uv of the install: the latest uv release's archive for this platform, checked against
// its published SHA-256, unpacked to {root}/uv/uv.
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/http_engine.hpp"
#include "voice/speech_engine.hpp"

namespace ovik::voice {

struct UvAsset {
    std::string name;
    std::string url;
    std::string digest;  // 64 lower-case hex digits
    std::uint64_t size = 0;
};

// Fails with "unsupported", "noasset" or "nodigest".
UvAsset pick_uv_asset(const nlohmann::json& release, const std::string& os, const std::string& cpu,
                      const std::string& download_prefix);

// The release document is read with a 1 MiB cap and a depth limit. Fails with "network",
// "unsupported", "noasset", "nodigest", "digest", "unpack", InstallCancelled or a file-system text.
core::Task<void> fetch_uv(std::shared_ptr<SpeechEngine::Shared> s, core::HttpEngine& http, EnginePaths paths);

}  // namespace ovik::voice
