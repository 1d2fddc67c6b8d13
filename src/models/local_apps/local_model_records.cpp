/*
 * Turns the answers of local model servers into records, and the records into JSON. The listing
 * readers check the whole text strictly, then walk it as raw views, which are valid only while the
 * caller's text is. The answer about running models comes as parsed JSON instead and marks models
 * that a listing produced earlier. Missing or oddly typed values become absent fields, but an
 * entry without a string id is dropped. A separate test tells whether a URL points to this
 * machine.
 */
#include "models/local_apps/local_model_records.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <curl/curl.h>

#include <array>
#include <limits>
#include <memory>

#include "core/ascii.hpp"
#include "core/json_check.hpp"
#include "core/json_rules.hpp"
#include "core/utf8.hpp"

namespace ovik::models {
namespace {

using Json = nlohmann::json;

// Null both for a missing member and for a value that is no object, so callers need no type test
// first. The pointer refers into j and must not outlive it.
const Json* member(const Json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// A non-negative integer (a float with no fraction does not count: servers write integers).
std::optional<std::uint64_t> count_of(const Json& j, std::string_view key) {
    const Json* v = member(j, key);
    if (!v) return std::nullopt;
    // Tested first because is_number_integer() is also true for unsigned values, and those above
    // the signed 64-bit maximum would not survive the signed read below.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        const auto n = v->get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

// The text of a listing's member read raw: a string's value, when it is one.
std::optional<std::string> text_in(std::string_view raw) {
    std::string out;
    // An absent member arrives as an empty view, so it ends here like a value of the wrong type.
    if (raw.empty() || raw.front() != '"' || !core::json_string_value(raw, out)) return std::nullopt;
    return out;
}

// count_of() of a raw number: the reader makes an unsigned integer of a whole number without
// sign that fits 64 bits, a signed one of a negative one that fits (so "-0" counts as 0), and a
// float of anything else.
std::optional<std::uint64_t> count_in(std::string_view raw) {
    const bool minus = raw.starts_with('-');
    const std::string_view digits = raw.substr(minus ? 1 : 0);
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : digits) {
        // Fractions and exponents stop here: "2.0" and "1e3" both give nothing, although their
        // values are whole.
        if (!core::json_digit(c)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. At n = 1844674407370955161 the limit for d = 5 is
        // that same number, so the 64-bit maximum is accepted; for d = 6 the limit is one lower
        // and the number is refused.
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    if (minus && n != 0) return std::nullopt;
    return n;
}

// The first character is enough because the text has already passed the strict check; the empty
// view of an absent member gives false.
bool is_array(std::string_view raw) { return raw.starts_with('['); }

// The raw values of the members `names` of the object `raw` (empty where there is none, all
// of them when `raw` is no object).
template <std::size_t N>
std::array<std::string_view, N> fields(std::string_view raw, const std::string_view (&names)[N]) {
    std::array<std::string_view, N> out{};
    if (!raw.starts_with('{')) return out;
    std::string scratch;
    std::string_view name, value;
    for (core::JsonItems members(raw); members.next(name, value);) {
        const std::string_view read = core::json_name_read(name, scratch);
        // A repeated member overwrites the earlier value, so the last one wins:
        // {"size":1,"size":2} yields 2.
        for (std::size_t i = 0; i < N; ++i)
            if (read == names[i]) out[i] = value;
    }
    return out;
}

// The top-level members `names` of a listing, or nothing when the strict reader refuses its text.
template <std::size_t N>
std::optional<std::array<std::string_view, N>> listing_members(std::string_view text, const std::string_view (&names)[N]) {
    // The reader skips a byte order mark at the start; the check, made for text that is to stand
    // inside other text, refuses one.
    if (text.starts_with(core::kJsonByteOrderMark)) text.remove_prefix(core::kJsonByteOrderMark.size());
    std::array<std::string_view, N> found{};
    if (!core::json_check_strict(text, names, found)) return std::nullopt;
    return found;
}

// Only an absent value omits the key; a present 0 is still written.
template <class T>
void put(nlohmann::ordered_json& j, const char* key, const std::optional<T>& v) {
    if (v) j[key] = *v;
}

}  // namespace

// The JSON library finds these overloads by argument type, which is how the records nested in
// LocalModels are converted. An ordered_json keeps insertion order, so the order of the
// assignments is the order of the keys.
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
    // Set to an array first so that an empty list is written as [] rather than left out.
    j["lmstudioModels"] = nlohmann::ordered_json::array();
    for (const auto& m : r.lmstudio_models) j["lmstudioModels"].push_back(m);
    j["ollamaModels"] = nlohmann::ordered_json::array();
    for (const auto& m : r.ollama_models) j["ollamaModels"].push_back(m);
}

std::optional<LmStudioListing> lmstudio_listing_read(std::string_view text) {
    const auto top = listing_members(text, {"models", "data"});
    if (!top) return std::nullopt;
    const auto [models, data] = *top;
    LmStudioListing out;
    // A present member is never an empty view, as even null has four characters.
    out.has_models = !models.empty();
    std::string_view unused, entry;
    if (is_array(models)) {
        for (core::JsonItems entries(models); entries.next(unused, entry);) {
            // The bindings are positional: their order must match the list of names, or values
            // land silently in the wrong variable.
            const auto [type, key, display_name, size, max_context, instances] =
                fields(entry, {"type", "key", "display_name", "size_bytes", "max_context_length", "loaded_instances"});
            // An absent type compares unequal to "llm", so an entry without one is skipped too.
            if (text_in(type) != "llm") continue;
            auto id = text_in(key);
            if (!id) continue;
            LocalModel m;
            // The fallback copies the id, so this must stay ahead of the line that moves the id
            // away.
            m.name = text_in(display_name).value_or(*id);
            m.id = std::move(*id);
            m.bytes = count_in(size);
            m.max_context = count_in(max_context);
            std::string_view first;
            // Only the first instance is recorded, even when several are loaded. An empty array
            // leaves both loaded and context absent.
            if (is_array(instances) && core::JsonItems(instances).next(unused, first)) {
                const auto [instance_id, config] = fields(first, {"id", "config"});
                m.loaded = text_in(instance_id);
                // A config that is missing or no object gives an empty view here, and so no
                // context.
                m.context = count_in(fields(config, {"context_length"})[0]);
            }
            out.models.push_back(std::move(m));
        }
    } else if (is_array(data)) {
        for (core::JsonItems entries(data); entries.next(unused, entry);) {
            const auto [type, key, max_context, state] = fields(entry, {"type", "id", "max_context_length", "state"});
            const auto kind = text_in(type);
            if (kind != "llm" && kind != "vlm") continue;
            auto id = text_in(key);
            if (!id) continue;
            LocalModel m;
            // This shape is read without a display name or size, so the id doubles as the name and
            // bytes stays absent.
            m.name = *id;
            m.max_context = count_in(max_context);
            // No instance id is read in this shape, so the model's own id stands in for it. It is
            // copied before the move below.
            if (text_in(state) == "loaded") m.loaded = *id;
            m.id = std::move(*id);
            out.models.push_back(std::move(m));
        }
    }
    return out;
}

std::optional<std::vector<LocalModel>> ollama_tags_read(std::string_view text) {
    const auto top = listing_members(text, {"models"});
    if (!top) return std::nullopt;
    std::vector<LocalModel> out;
    const std::string_view models = (*top)[0];
    // A readable text without a models array is an empty list; nothing is returned only for text
    // the strict check refused.
    if (!is_array(models)) return out;
    std::string_view unused, entry;
    for (core::JsonItems entries(models); entries.next(unused, entry);) {
        const auto [name, size] = fields(entry, {"name", "size"});
        auto id = text_in(name);
        if (!id) continue;
        LocalModel m;
        m.name = *id;
        m.id = std::move(*id);
        m.bytes = count_in(size);
        out.push_back(std::move(m));
    }
    return out;
}

void ollama_mark_loaded(std::vector<LocalModel>& models, const Json& ps) {
    const Json* running = member(ps, "models");
    if (!running || !running->is_array()) return;
    for (auto& m : models) {
        for (const auto& r : *running) {
            const Json* name = member(r, "name");
            // The comparison is exact, tag included: a running "a:latest" does not mark a model
            // listed as "a".
            if (!name || !name->is_string() || name->get_ref<const std::string&>() != m.id) continue;
            m.loaded = m.id;
            m.context = count_of(r, "context_length");
            m.vram = count_of(r, "size_vram");
            break;
        }
    }
}

std::optional<std::uint64_t> ollama_loaded_context(const Json& ps) {
    const Json* models = member(ps, "models");
    if (!models || !models->is_array()) return std::nullopt;
    std::optional<std::uint64_t> least;
    for (const auto& m : *models) {
        const auto c = count_of(m, "context_length");
        // Zero is passed over rather than taken as the minimum: lengths 8192, 0 and 4096 give
        // 4096.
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
        // The string belongs to libcurl and is freed here once copied.
        curl_free(p);
        return out;
    };
    const auto scheme = part(CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https")) return false;
    auto host = part(CURLUPART_HOST);
    if (!host) return false;
    // libcurl returns an IPv6 host in its brackets, which inet_pton does not accept.
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    if (core::ascii_lower(*host) == "localhost") return true;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host->c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    in_addr v4{};
    if (::inet_pton(AF_INET, host->c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

}  // namespace ovik::models
