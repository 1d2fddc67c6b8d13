#include "models/local_apps/local_model_records.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <curl/curl.h>

#include <memory>

#include "core/ascii.hpp"
#include "core/utf8.hpp"

namespace ovik::models {
namespace {

using Json = nlohmann::json;

const Json* member(const Json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Json& j, std::string_view key) {
    const Json* v = member(j, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// A non-negative integer (a float with no fraction does not count: servers write integers).
std::optional<std::uint64_t> count_of(const Json& j, std::string_view key) {
    const Json* v = member(j, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        const auto n = v->get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

template <class T>
void put(nlohmann::ordered_json& j, const char* key, const std::optional<T>& v) {
    if (v) j[key] = *v;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const LocalModel& m) {
    j = nlohmann::ordered_json::object();
    j["id"] = m.id;
    j["name"] = m.name;
    put(j, "bytes", m.bytes);
    put(j, "maxContext", m.max_context);
    put(j, "loaded", m.loaded);
    put(j, "context", m.context);
    put(j, "vram", m.vram);
}

void to_json(nlohmann::ordered_json& j, const AppStatus& s) {
    j = nlohmann::ordered_json::object();
    j["installed"] = s.installed;
    j["running"] = s.running;
}

void to_json(nlohmann::ordered_json& j, const LocalModels& r) {
    j = nlohmann::ordered_json::object();
    j["os"] = r.os;
    j["lmstudio"] = r.lmstudio;
    j["ollama"] = r.ollama;
    j["koboldcpp"] = r.koboldcpp;
    put(j, "ollamaVersion", r.ollama_version);
    put(j, "ollamaContext", r.ollama_context);
    j["silent"] = r.silent;
    j["lmstudioCli"] = r.lmstudio_cli;
    j["ollamaService"] = r.ollama_service;
    j["ollamaBundled"] = r.ollama_bundled;
    j["lmstudioModels"] = nlohmann::ordered_json::array();
    for (const auto& m : r.lmstudio_models) j["lmstudioModels"].push_back(m);
    j["ollamaModels"] = nlohmann::ordered_json::array();
    for (const auto& m : r.ollama_models) j["ollamaModels"].push_back(m);
}

std::optional<LocalModel> ollama_model_from_json(const Json& entry, const Json* running) {
    const auto name = text_of(entry, "name");
    if (!name) return std::nullopt;
    LocalModel m;
    m.id = *name;
    m.name = *name;
    m.bytes = count_of(entry, "size");
    if (running && running->is_array()) {
        for (const auto& r : *running) {
            if (text_of(r, "name") != name) continue;
            m.loaded = *name;
            m.context = count_of(r, "context_length");
            m.vram = count_of(r, "size_vram");
            break;
        }
    }
    return m;
}

std::optional<LocalModel> lmstudio_model_from_json(const Json& entry) {
    const auto key = text_of(entry, "key");
    if (!key) return std::nullopt;
    LocalModel m;
    m.id = *key;
    m.name = text_of(entry, "display_name").value_or(*key);
    m.bytes = count_of(entry, "size_bytes");
    m.max_context = count_of(entry, "max_context_length");
    const Json* instances = member(entry, "loaded_instances");
    if (instances && instances->is_array() && !instances->empty()) {
        const Json& first = instances->front();
        m.loaded = text_of(first, "id");
        if (const Json* config = member(first, "config")) m.context = count_of(*config, "context_length");
    }
    return m;
}

std::optional<LocalModel> lmstudio_v0_model_from_json(const Json& entry) {
    const auto id = text_of(entry, "id");
    if (!id) return std::nullopt;
    LocalModel m;
    m.id = *id;
    m.name = *id;
    m.max_context = count_of(entry, "max_context_length");
    if (text_of(entry, "state") == "loaded") m.loaded = *id;
    return m;
}

std::vector<LocalModel> lmstudio_models_from(const Json& listing) {
    std::vector<LocalModel> out;
    if (const Json* models = member(listing, "models"); models && models->is_array()) {
        for (const auto& e : *models)
            if (text_of(e, "type") == "llm")
                if (auto m = lmstudio_model_from_json(e)) out.push_back(std::move(*m));
        return out;
    }
    if (const Json* data = member(listing, "data"); data && data->is_array()) {
        for (const auto& e : *data) {
            const auto type = text_of(e, "type");
            if (type == "llm" || type == "vlm")
                if (auto m = lmstudio_v0_model_from_json(e)) out.push_back(std::move(*m));
        }
    }
    return out;
}

std::vector<LocalModel> ollama_list(const Json& tags, const Json* ps) {
    std::vector<LocalModel> out;
    const Json* models = member(tags, "models");
    if (!models || !models->is_array()) return out;
    const Json* running = ps ? member(*ps, "models") : nullptr;
    for (const auto& e : *models)
        if (auto m = ollama_model_from_json(e, running)) out.push_back(std::move(*m));
    return out;
}

std::optional<std::uint64_t> ollama_loaded_context(const Json& ps) {
    const Json* models = member(ps, "models");
    if (!models || !models->is_array()) return std::nullopt;
    std::optional<std::uint64_t> least;
    for (const auto& m : *models) {
        const auto c = count_of(m, "context_length");
        if (c && *c > 0 && (!least || *c < *least)) least = c;
    }
    return least;
}

bool is_loopback_url(std::string_view raw) {
    const std::string text(core::trim_unicode_space(raw));
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* p = nullptr;
        if (curl_url_get(url.get(), which, &p, 0) != CURLUE_OK || !p) return std::nullopt;
        std::string out(p);
        curl_free(p);
        return out;
    };
    const auto scheme = part(CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https")) return false;
    auto host = part(CURLUPART_HOST);
    if (!host) return false;
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    if (core::ascii_lower(*host) == "localhost") return true;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host->c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    in_addr v4{};
    if (::inet_pton(AF_INET, host->c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

}  // namespace ovik::models
