/*
 * Turns the stored settings of an extension into values that fit its current form, and merges
 * changes into them. The two commands check the vault, take the Db lock, ensure the tables and
 * load the manifest, in that order, then hand over to the ext_settings functions. A load reads the
 * row and resolves it against the form; an apply loads, lays the changes over the result and
 * stores the whole object. The form in the manifest decides which members exist.
 */
#include "extensions/settings_values.hpp"

#include <cmath>
#include <cstdint>

#include "core/json_strict.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"
#include "extensions/ext_error.hpp"
#include "extensions/ext_tables.hpp"
#include "extensions/storage.hpp"
#include "extensions/store.hpp"

namespace ovik::extensions {
namespace {

using Json = nlohmann::json;

Json default_of(const SettingField& f) {
    switch (f.kind) {
        case SettingField::Kind::Toggle: return f.toggle_default;
        case SettingField::Kind::Slider: {
            // A whole number reads back as the manifest wrote it, without a fraction.
            const double d = f.slider_default;
            // A default of 5.0 becomes the integer 5, while 0.5 stays a double. The bound is 2^53,
            // which keeps the cast well inside the 64-bit range.
            if (std::floor(d) == d && std::fabs(d) < 9007199254740992.0) return static_cast<std::int64_t>(d);
            return d;
        }
        case SettingField::Kind::Text: return f.text_default;
        case SettingField::Kind::Choice: return f.choice_default;
    }
    return nullptr;
}

// The pointer leads into m.settings, so it lasts no longer than the manifest.
const SettingField* field_named(const Manifest& m, const std::string& key) {
    for (const auto& f : m.settings)
        if (f.key == key) return &f;
    return nullptr;
}

}  // namespace

// The one test for both stored values and incoming changes, so what can be saved is also kept on
// the next read of the same form.
bool setting_accepts(const SettingField& field, const Json& value) {
    switch (field.kind) {
        case SettingField::Kind::Toggle: return value.is_boolean();
        case SettingField::Kind::Slider: {
            if (!value.is_number()) return false;
            const double v = value.get<double>();
            // The step is not enforced: with min 0, max 10 and step 2, the value 3 is accepted.
            return std::isfinite(v) && v >= field.min && v <= field.max;
        }
        case SettingField::Kind::Text:
            return value.is_string() && valid_text_len(value.get_ref<const std::string&>(), field.max_length, field.multiline);
        case SettingField::Kind::Choice: {
            if (!value.is_string()) return false;
            const auto& text = value.get_ref<const std::string&>();
            for (const auto& o : field.options)
                if (o.value == text) return true;
            return false;
        }
    }
    return false;
}

std::optional<Json> ext_settings_values_get(db::Connection& conn, const vault::Vault& vault, const std::string& id) {
    // Reads the row directly, because valid_key refuses the reserved key to the storage commands.
    const auto text = ext_storage_read(conn, vault, id, "", std::string(SETTINGS_KEY));
    if (!text) return std::nullopt;
    Json parsed = core::json_read_strict_or_discarded(*text, core::JsonRepeats::LaterWins);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

// Walks the form, not the stored object, so members whose field is gone drop out. A stored 50
// gives way to the default once the slider's max is 40.
Json ext_settings_resolve(const Manifest& manifest, const std::optional<Json>& stored) {
    Json out = Json::object();
    for (const auto& f : manifest.settings) {
        // The row may hold valid JSON that is not an object; each field then takes its default.
        if (stored && stored->is_object()) {
            const auto it = stored->find(f.key);
            if (it != stored->end() && setting_accepts(f, *it)) {
                out[f.key] = *it;
                continue;
            }
        }
        out[f.key] = default_of(f);
    }
    return out;
}

Json ext_settings_load(db::Connection& conn, const vault::Vault& vault, const Manifest& manifest, const std::string& id) {
    return ext_settings_resolve(manifest, ext_settings_values_get(conn, vault, id));
}

Json ext_settings_apply(db::Connection& conn, const vault::Vault& vault, const Manifest& manifest,
                        const std::string& id, const std::string& values) {
    // A repeated member name keeps its later value, as the parser's object assignment does.
    const Json changes = core::json_read_strict_or_discarded(values, core::JsonRepeats::LaterWins);
    if (changes.is_discarded() || !changes.is_object()) fail("bad_value");
    // Starts from the resolved values, so the saved row also holds the defaults of untouched
    // fields and sheds stale members.
    Json merged = ext_settings_load(conn, vault, manifest, id);
    for (const auto& [name, value] : changes.items()) {  // the object's order: names in byte order
        const SettingField* f = field_named(manifest, name);
        // The first refused member throws before the put below, so changes already merged are lost
        // with the local copy.
        if (f == nullptr || !setting_accepts(*f, value)) fail("bad_setting", name);
        merged[name] = value;
    }
    // The settings row passes the same size and quota checks as other stored values.
    ext_storage_put(conn, vault, id, "", std::string(SETTINGS_KEY), merged.dump());
    return merged;
}

Json settings_get(vault::Vault& vault, db::Db& db, const std::string& id) {
    ext_require_unlocked(vault);
    auto conn = db.lock();
    ext_tables_ensure(*conn);
    const Manifest m = ext_require_installed(*conn, id);
    return ext_settings_load(*conn, vault, m, id);
}

Json settings_save(vault::Vault& vault, db::Db& db, const std::string& id, const std::string& values) {
    ext_require_unlocked(vault);
    // The lock is held until return, so the load, the merge and the write of one save stay
    // together.
    auto conn = db.lock();
    ext_tables_ensure(*conn);
    const Manifest m = ext_require_installed(*conn, id);
    return ext_settings_apply(*conn, vault, m, id, values);
}

}  // namespace ovik::extensions
