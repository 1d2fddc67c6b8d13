/*
 * Turns the bytes of a manifest into a Manifest record and back into JSON. The strict parse comes
 * first, then a typed read that rejects unknown or wrongly typed fields, and manifest_validate
 * then tests the values themselves. A fault in form becomes bad_manifest, while a fault in a value
 * gets its own error code, and the first failing rule ends the work. manifest_read_typed stops
 * after the typed read, so its result has the right types but unchecked values. The writer emits
 * fields in a fixed order that the typed read accepts again.
 */
#include "extensions/manifest.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "core/json_strict.hpp"
#include "extensions/ext_error.hpp"
#include "extensions/validators.hpp"

namespace ovik::extensions {
namespace {

using Json = nlohmann::json;

// The size is part of the type, so it must grow with the list: with too few names the spare
// entries would be empty strings, and an empty permission would count as known.
constexpr std::array<std::string_view, 33> kPermissions = {
    "vode.read",     "prompt.inject",  "prompt.rewrite", "reply.transform", "vode.send",       "vode.vars",
    "storage",       "ui.command",     "ui.settings",    "ui.widget",       "model.run",       "open.url",
    "ui.panel",      "ui.hud",         "ui.annotate",    "ui.choices",      "composer.draft",  "ui.notify",
    "audio.play",    "voice.speak",    "ui.style",       "ui.theme",        "prompt.macro",    "render.transform",
    "vode.generate", "gen.params",     "clipboard.write", "vode.persona",   "vode.context",    "game.secrets",
    "memory.read",   "memory.write",   "model.background"};

// Standard JSON only: a byte-order mark is not white space; repeated keys are refused.
std::optional<Json> parse_strict(std::string_view text) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF) return std::nullopt;
    try {
        return core::json_read_strict(text);
    } catch (const std::exception&) {
        // The parser's exception ends here, so each caller chooses its own answer: bad_manifest in
        // manifest_validate, an empty optional in manifest_read_typed.
        return std::nullopt;
    }
}

// Appends as it goes, so a false result can leave earlier elements in the output; typed_read then
// discards the whole record.
bool read_string_list(const Json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return false;
    for (const auto& e : v) {
        if (!e.is_string()) return false;
        out.push_back(e.get<std::string>());
    }
    return true;
}

bool read_string_map(const Json& v, std::map<std::string, std::string>& out) {
    if (!v.is_object()) return false;
    for (const auto& [k, e] : v.items()) {
        if (!e.is_string()) return false;
        out[k] = e.get<std::string>();
    }
    return true;
}

// A missing key and an explicit null mean the same and leave the output empty; another type is a
// failure.
bool read_optional_text(const Json& j, const char* key, std::optional<std::string>& out) {
    if (!j.contains(key) || j[key].is_null()) return true;
    if (!j[key].is_string()) return false;
    out = j[key].get<std::string>();
    return true;
}

bool read_required_text(const Json& j, const char* key, std::string& out) {
    if (!j.contains(key) || !j[key].is_string()) return false;
    out = j[key].get<std::string>();
    return true;
}

// Checks types and field names, not values. Each contains test must come before its lookup,
// because operator[] on a const JSON object requires the key to exist.
std::optional<Manifest> typed_read(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    static const std::set<std::string> fields{"id",   "name",   "version",  "entry",    "description", "permissions",
                                              "net",  "icon",   "author",   "settings", "optional",    "why"};
    // An unknown field refuses the manifest instead of being dropped, so a new field must be added
    // to this set as well as read below.
    for (const auto& [k, v] : j.items())
        if (!fields.count(k)) return std::nullopt;
    Manifest m;
    if (!read_required_text(j, "id", m.id) || !read_required_text(j, "name", m.name) ||
        !read_required_text(j, "version", m.version) || !read_required_text(j, "entry", m.entry))
        return std::nullopt;
    if (!read_optional_text(j, "description", m.description) || !read_optional_text(j, "icon", m.icon)) return std::nullopt;
    // Leaving out permissions or net gives an empty list, but null does not: it is not an array,
    // so the read fails.
    if (j.contains("permissions") && !read_string_list(j["permissions"], m.permissions)) return std::nullopt;
    if (j.contains("net") && !read_string_list(j["net"], m.net)) return std::nullopt;
    // The author object and its key are mandatory; the author's name may be missing or null.
    if (!j.contains("author") || !j["author"].is_object()) return std::nullopt;
    const auto& a = j["author"];
    for (const auto& [k, v] : a.items())
        if (k != "name" && k != "key") return std::nullopt;
    if (!read_optional_text(a, "name", m.author.name) || !read_required_text(a, "key", m.author.key)) return std::nullopt;
    if (j.contains("settings")) {
        if (!j["settings"].is_array()) return std::nullopt;
        for (const auto& s : j["settings"]) {
            SettingField f;
            if (!setting_field_read(s, f)) return std::nullopt;
            m.settings.push_back(std::move(f));
        }
    }
    if (j.contains("optional") && !read_string_map(j["optional"], m.optional)) return std::nullopt;
    if (j.contains("why") && !read_string_map(j["why"], m.why)) return std::nullopt;
    return m;
}

// Tests the nesting alone, before typed_read hands settings to setting_field_read. A missing
// author or a settings value that is not an array passes here and is refused by typed_read, with
// the same bad_manifest.
bool shape_ok(const Json& j) {
    if (!j.is_object()) return false;
    if (j.contains("author") && !j["author"].is_object()) return false;
    if (j.contains("settings") && j["settings"].is_array()) {
        for (const auto& s : j["settings"]) {
            if (!s.is_object()) return false;
            if (s.contains("options") && s["options"].is_array())
                for (const auto& o : s["options"])
                    if (!o.is_object()) return false;
        }
    }
    return true;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// The order of the tests decides which error a manifest with several faults reports, so moving one
// changes the visible result.
Manifest manifest_validate(std::string_view bytes, const std::function<bool(const std::string&)>& exists) {
    // Bounds the work before parsing: 65536 bytes still pass, 65537 do not.
    if (bytes.size() > kManifestMaxBytes) fail("bad_manifest");
    const auto parsed = parse_strict(bytes);
    if (!parsed || !shape_ok(*parsed)) fail("bad_manifest");
    auto read = typed_read(*parsed);
    if (!read) fail("bad_manifest");
    Manifest& m = *read;
    if (!valid_ext_id(m.id)) fail("bad_id");
    if (!valid_text(m.name, 64)) fail("bad_field", "name");
    if (m.description && !valid_description(*m.description)) fail("bad_field", "description");
    if (m.author.name && !valid_text(*m.author.name, 64)) fail("bad_field", "author.name");
    if (!valid_version(m.version)) fail("bad_version");
    // The path form is tested before exists is called, so the callback sees well-formed names
    // alone; the icon test below keeps the same order.
    if (!valid_package_path(m.entry) || file_suffix(m.entry) != "js" || !exists(m.entry)) fail("bad_entry");
    if (m.icon) {
        const auto s = file_suffix(*m.icon);
        if (!valid_package_path(*m.icon) || (s != "png" && s != "jpg" && s != "jpeg" && s != "webp") || !exists(*m.icon))
            fail("bad_field", "icon");
    }
    std::set<std::string> seen;
    for (const auto& p : m.permissions) {
        const bool known = std::find(kPermissions.begin(), kPermissions.end(), p) != kPermissions.end();
        // insert reports false for a name already seen, so listing "storage" twice fails with
        // bad_permission just as an unknown name does.
        if (!known || !seen.insert(p).second) fail("bad_permission", p);
    }
    if (m.net.size() > 32) fail("bad_host", "too many");
    seen.clear();
    for (const auto& h : m.net)
        if (!valid_host(h) || !seen.insert(h).second) fail("bad_host", h);
    // Both maps are keyed by a declared permission or host, and a key may stand in one of them,
    // not both. If "storage" is in optional and in why, the first map passes and the second fails
    // with bad_field for "why.storage".
    for (const auto* map : {&m.optional, &m.why}) {
        const std::string map_name = map == &m.optional ? "optional" : "why";
        for (const auto& [k, v] : *map) {
            const bool declared = contains(m.permissions, k) || contains(m.net, k);
            const bool clash = map == &m.why && m.optional.count(k);
            if (!declared || !valid_text(v, 120) || clash) fail("bad_field", map_name + "." + k);
        }
    }
    if (!author_key_decode(m.author.key)) fail("bad_key");
    if (auto refused = validate_settings(m.permissions, m.settings)) throw Error(*refused);
    // m is a reference into the optional, so a plain return would copy the record; the move avoids
    // that.
    return std::move(m);
}

std::optional<Manifest> manifest_read_typed(std::string_view text) {
    const auto parsed = parse_strict(text);
    if (!parsed) return std::nullopt;
    return typed_read(*parsed);
}

// Fields that are unset, and empty settings, optional and why, are left out, while permissions and
// net are written even when empty. Reading the result gives the same values, since typed_read
// treats a missing list or map as empty.
nlohmann::ordered_json manifest_json(const Manifest& m) {
    nlohmann::ordered_json j;
    j["id"] = m.id;
    j["name"] = m.name;
    j["version"] = m.version;
    j["entry"] = m.entry;
    if (m.description) j["description"] = *m.description;
    j["permissions"] = m.permissions;
    j["net"] = m.net;
    if (m.icon) j["icon"] = *m.icon;
    nlohmann::ordered_json author = nlohmann::ordered_json::object();
    if (m.author.name) author["name"] = *m.author.name;
    author["key"] = m.author.key;
    j["author"] = std::move(author);
    if (!m.settings.empty()) {
        auto s = nlohmann::ordered_json::array();
        for (const auto& f : m.settings) s.push_back(setting_field_to_json(f));
        j["settings"] = std::move(s);
    }
    // std::map iterates in key order, so equal maps give equal text whatever order the source
    // manifest used.
    auto write_map = [](const std::map<std::string, std::string>& map) {
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        for (const auto& [k, v] : map) o[k] = v;
        return o;
    };
    if (!m.optional.empty()) j["optional"] = write_map(m.optional);
    if (!m.why.empty()) j["why"] = write_map(m.why);
    return j;
}

std::string manifest_to_json(const Manifest& m) { return manifest_json(m).dump(); }

}  // namespace ovik::extensions
