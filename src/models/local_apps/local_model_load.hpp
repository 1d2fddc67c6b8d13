#pragma once
// Loading and unloading one model in the user's LM Studio (through its `lms` tool, awaited up
// to a deadline) or Ollama (a keep_alive request to its HTTP API). Failures are bare codes:
// "invalid", "nocli", "spawn", "timeout", "failed" for LM Studio; "invalid", "timeout",
// "unreachable", Ollama's own error text or "HTTP {status}" for Ollama.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_engine.hpp"
#include "models/local_apps/local_discovery.hpp"

namespace ovik::models {

// Trimmed: 1 to 300 bytes, not beginning with "-", letters, digits and "._-/:@+" only.
bool lmstudio_key_valid(std::string_view trimmed_key);
// The arguments after `lms`; "invalid" for a bad key or a load context outside 256..2^20.
std::vector<std::string> lmstudio_args(bool load, const std::string& key, std::optional<std::uint32_t> context);

struct LmsDeadlines {
    std::chrono::milliseconds load{600'000};
    std::chrono::milliseconds unload{60'000};
};

core::Task<void> lmstudio_model_load(core::Runtime& rt, DiscoveryEnv env, bool load, std::string key,
                                     std::optional<std::uint32_t> context, LmsDeadlines deadlines = {});

// Trimmed: 1 to 300 bytes without white space or control characters.
bool ollama_model_name_valid(std::string_view trimmed_name);
// {"keep_alive":-1|0,"model":name,"stream":false}.
nlohmann::ordered_json ollama_keep_alive_body(const std::string& name, bool load);

// The answer of ollama_model larger than this counts as unreachable.
inline constexpr std::size_t kOllamaModelBodyCap = 1024 * 1024;

struct OllamaModelOptions {
    std::string root = "http://127.0.0.1:11434";
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds load_timeout{600'000};
    std::chrono::milliseconds unload_timeout{60'000};
};

core::Task<void> ollama_model(core::HttpEngine& engine, bool load, std::string model, OllamaModelOptions options = {});

}  // namespace ovik::models
