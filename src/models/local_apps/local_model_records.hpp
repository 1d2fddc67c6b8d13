#pragma once
// The records of a local-model detection and the rules that turn a server's list entries into
// them. Numbers read from a server count only as non-negative integers; an absent optional
// field is left out of the JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovik::models {

struct LocalModel {
    std::string id;
    std::string name;
    std::optional<std::uint64_t> bytes;
    std::optional<std::uint64_t> max_context;
    std::optional<std::string> loaded;
    std::optional<std::uint64_t> context;
    std::optional<std::uint64_t> vram;
};

struct AppStatus {
    bool installed = false;
    bool running = false;
};

struct LocalModels {
    std::string os = "linux";
    AppStatus lmstudio;
    AppStatus ollama;
    AppStatus koboldcpp;
    std::optional<std::string> ollama_version;
    std::optional<std::uint64_t> ollama_context;
    std::vector<std::string> silent;
    bool lmstudio_cli = false;
    bool ollama_service = false;
    bool ollama_bundled = false;
    std::vector<LocalModel> lmstudio_models;
    std::vector<LocalModel> ollama_models;
};

void to_json(nlohmann::ordered_json& j, const LocalModel& m);
void to_json(nlohmann::ordered_json& j, const AppStatus& s);
void to_json(nlohmann::ordered_json& j, const LocalModels& r);

// Ollama's /api/tags entry, looked up in /api/ps's `models` array (null when it did not answer).
std::optional<LocalModel> ollama_model_from_json(const nlohmann::json& entry, const nlohmann::json* running);
// An entry of LM Studio's native listing (`models`, type "llm").
std::optional<LocalModel> lmstudio_model_from_json(const nlohmann::json& entry);
// An entry of the OpenAI-shaped listing (`data`, type "llm" or "vlm").
std::optional<LocalModel> lmstudio_v0_model_from_json(const nlohmann::json& entry);

std::vector<LocalModel> lmstudio_models_from(const nlohmann::json& listing);
std::vector<LocalModel> ollama_list(const nlohmann::json& tags, const nlohmann::json* ps);
// The smallest positive `context_length` among /api/ps's models.
std::optional<std::uint64_t> ollama_loaded_context(const nlohmann::json& ps);

// http(s) to localhost, 127.x.x.x or ::1.
bool is_loopback_url(std::string_view url);

}  // namespace ovik::models
