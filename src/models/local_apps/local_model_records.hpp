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

// The listings read straight from their text, as they would be read from the strict reader's
// document: nothing when that reader refuses the text (the listing then counts as no answer).
// LM Studio's listing is read from `models` (entries of type "llm") when that is an array, else
// from the OpenAI-shaped `data` (type "llm" or "vlm").
struct LmStudioListing {
    bool has_models = false;  // the text is an object with a `models` member, of whatever type
    std::vector<LocalModel> models;
};
std::optional<LmStudioListing> lmstudio_listing_read(std::string_view text);
// Ollama's /api/tags (its `models`), none of them loaded yet.
std::optional<std::vector<LocalModel>> ollama_tags_read(std::string_view text);
// Marks each model that /api/ps's `models` lists (first match by name) as loaded.
void ollama_mark_loaded(std::vector<LocalModel>& models, const nlohmann::json& ps);
// The smallest positive `context_length` among /api/ps's models.
std::optional<std::uint64_t> ollama_loaded_context(const nlohmann::json& ps);

// http(s) to localhost, 127.x.x.x or ::1.
bool is_loopback_url(std::string_view url);

}  // namespace ovik::models
