/*
 * Parses the stored settings, overwrites the key members of every provider object in place and
 * dumps the document again; the second function only supplies the stored text.
 */
#include "voice/voice_providers.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "storage/settings_store.hpp"

namespace ovik::voice {

std::string voice_providers_redacted(const std::optional<std::string>& stored) {
    if (!stored) return "";
    // Throws the reader's text without the library's tag.
    nlohmann::ordered_json doc = core::json_read_strict_ordered(*stored, core::JsonRepeats::LaterWins);
    if (doc.is_object()) {
        auto providers = doc.find("providers");
        if (providers != doc.end() && providers->is_array()) {
            for (auto& p : *providers) {
                if (!p.is_object()) continue;
                for (const auto& [key, flag] : {std::pair{"ttsApiKey", "hasTtsKey"}, std::pair{"sttApiKey", "hasSttKey"}}) {
                    auto k = p.find(key);
                    // Worked out before the assignments below, which erase the key and may
                    // invalidate the iterator by adding members. {"ttsApiKey":"abc"} becomes
                    // {"ttsApiKey":"","hasTtsKey":true,"sttApiKey":"","hasSttKey":false}.
                    const bool set = k != p.end() && k->is_string() && !k->get_ref<const std::string&>().empty();
                    p[key] = "";
                    p[flag] = set;
                }
            }
        }
    }
    return doc.dump();
}

std::string voice_providers_public(vault::Vault& vault, db::Db& db) {
    return voice_providers_redacted(storage::settings_get(vault, db, "voice_providers"));
}

}  // namespace ovik::voice
