#include "models/providers_public.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "storage/settings_store.hpp"

namespace ovik::models {
namespace {

// Member order as the page wrote it.
using OrderedJson = nlohmann::ordered_json;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The last four characters of a key of five or more, so a hint never shows a whole key.
std::string key_hint(const std::string& key) {
    std::size_t chars = 0;
    for (char c : key)
        if (!is_continuation(c)) ++chars;
    if (chars < 5) return "";
    std::size_t start = key.size();
    for (std::size_t seen = 0; seen < 4 && start > 0;) {
        --start;
        if (!is_continuation(key[start])) ++seen;
    }
    return key.substr(start);
}

}  // namespace

std::string providers_redacted(const std::optional<std::string>& stored, ProviderView view) {
    if (!stored) return "[]";
    // Throws the reader's text without the library's tag; the line and column stay.
    OrderedJson doc = core::json_read_strict_ordered(*stored, core::JsonRepeats::LaterWins);
    // A view never hands out anything it has not redacted.
    if (!doc.is_array()) return "[]";
    for (OrderedJson& entry : doc) {
        if (!entry.is_object()) continue;
        std::string key;
        if (auto it = entry.find("apiKey"); it != entry.end() && it->is_string()) key = it->get<std::string>();
        entry["apiKey"] = "";
        entry["hasKey"] = !key.empty();
        if (view == ProviderView::Text) entry["keyHint"] = key_hint(key);
    }
    return doc.dump();
}

std::string providers_public(vault::Vault& vault, db::Db& db) {
    return providers_redacted(storage::settings_get(vault, db, "providers"), ProviderView::Text);
}

std::string image_providers_public(vault::Vault& vault, db::Db& db) {
    return providers_redacted(storage::settings_get(vault, db, "image_providers"), ProviderView::Image);
}

}  // namespace ovik::models
