/*
 * Reads one settings control from its JSON object, writes it back, and judges a whole form.
 * Reading is strict about shape: a wrong type, a missing required member or an unknown member
 * makes setting_field_read return false. Ranges, lengths and duplicates are left to
 * validate_settings, so a control that reads well can still make a bad form. The functions share
 * no state and meet in SettingField.
 */
#include "extensions/settings_form.hpp"

#include <cmath>
#include <set>

#include "extensions/ext_error.hpp"
#include "extensions/validators.hpp"

namespace ovik::extensions {
namespace {

using Json = nlohmann::json;

bool read_text(const Json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

// Accepts 1 to 32 bytes: a lowercase ASCII letter first, then ASCII letters, digits or
// underscores. So "fontSize_2" passes, while "FontSize" and "2nd" fail.
bool valid_field_key(const std::string& key) {
    if (key.empty() || key.size() > 32 || !(key[0] >= 'a' && key[0] <= 'z')) return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    // Both names match the pattern above, so they need a refusal of their own; "__proto__" already
    // fails at its first character.
    return key != "constructor" && key != "prototype";
}

}  // namespace

// Fills f in place and appends to f.options, so pass a fresh SettingField and drop it on false,
// when it may be half filled.
bool setting_field_read(const Json& j, SettingField& f) {
    if (!j.is_object()) return false;
    const auto type = j.find("type");
    if (type == j.end() || !type->is_string()) return false;
    const std::string t = type->get<std::string>();
    using K = SettingField::Kind;
    // The members common to all kinds; the branch for the type adds its own before the names are
    // checked.
    std::set<std::string> allowed{"type", "key", "label", "description"};
    if (t == "toggle") {
        f.kind = K::Toggle;
        allowed.insert("default");
    } else if (t == "slider") {
        f.kind = K::Slider;
        allowed.insert({"min", "max", "step", "default"});
    } else if (t == "text") {
        f.kind = K::Text;
        allowed.insert({"default", "maxLength", "multiline"});
    } else if (t == "choice") {
        f.kind = K::Choice;
        allowed.insert({"options", "default"});
    } else {
        return false;
    }
    // A member of another kind counts as unknown too: a toggle carrying "min" is refused.
    for (const auto& [k, v] : j.items())
        if (!allowed.count(k)) return false;
    if (!j.contains("key") || !read_text(j["key"], f.key)) return false;
    if (!j.contains("label") || !read_text(j["label"], f.label)) return false;
    // A null description reads the same as an absent one.
    if (j.contains("description") && !j["description"].is_null()) {
        std::string d;
        if (!read_text(j["description"], d)) return false;
        f.description = d;
    }
    // Null when the member is absent. A toggle or text then keeps the default of SettingField,
    // while a slider or choice is refused. An explicit null is present and fails the type test.
    const Json* def = j.contains("default") ? &j["default"] : nullptr;
    switch (f.kind) {
        case K::Toggle:
            if (def) {
                if (!def->is_boolean()) return false;
                f.toggle_default = def->get<bool>();
            }
            return true;
        case K::Slider: {
            // The two arrays run in step: slots[i] receives the member names[i], so a change to
            // one order must be made in both. All four members are required, and whole numbers are
            // accepted as well as fractions.
            double* slots[] = {&f.min, &f.max, &f.step, &f.slider_default};
            const char* names[] = {"min", "max", "step", "default"};
            for (int i = 0; i < 4; ++i) {
                if (!j.contains(names[i]) || !j[names[i]].is_number()) return false;
                *slots[i] = j[names[i]].get<double>();
            }
            return true;
        }
        case K::Text:
            if (def && !read_text(*def, f.text_default)) return false;
            // Without the member the limit stays at 500. A parsed non-negative integer arrives as
            // unsigned; the signed branch serves values built in code. A fraction such as 500.0 is
            // refused.
            if (j.contains("maxLength")) {
                const auto& m = j["maxLength"];
                if (m.is_number_unsigned()) f.max_length = m.get<std::uint64_t>();
                else if (m.is_number_integer() && m.get<std::int64_t>() >= 0) f.max_length = m.get<std::uint64_t>();
                else return false;
            }
            if (j.contains("multiline")) {
                if (!j["multiline"].is_boolean()) return false;
                f.multiline = j["multiline"].get<bool>();
            }
            return true;
        case K::Choice: {
            if (!j.contains("options") || !j["options"].is_array()) return false;
            for (const auto& o : j["options"]) {
                if (!o.is_object()) return false;
                // An option holds "value" and "label" and nothing else. An empty list passes here
                // and is refused in validate_settings.
                for (const auto& [k, v] : o.items())
                    if (k != "value" && k != "label") return false;
                ChoiceOption opt;
                if (!o.contains("value") || !read_text(o["value"], opt.value)) return false;
                if (!o.contains("label") || !read_text(o["label"], opt.label)) return false;
                f.options.push_back(std::move(opt));
            }
            // The default is required, but whether it names one of the options is settled in
            // validate_settings.
            return def && read_text(*def, f.choice_default);
        }
    }
    return false;
}

// Writes the members of the control's kind even where the input left them out: a text control read
// without "maxLength" comes back with 500. The ordered object keeps the members in the order they
// are set here.
nlohmann::ordered_json setting_field_to_json(const SettingField& f) {
    using K = SettingField::Kind;
    nlohmann::ordered_json j;
    // These names must stay the ones setting_field_read accepts, or a written form could not be
    // read again.
    j["type"] = f.kind == K::Toggle ? "toggle" : f.kind == K::Slider ? "slider" : f.kind == K::Text ? "text" : "choice";
    j["key"] = f.key;
    j["label"] = f.label;
    if (f.description) j["description"] = *f.description;
    switch (f.kind) {
        case K::Toggle: j["default"] = f.toggle_default; break;
        case K::Slider:
            j["min"] = f.min;
            j["max"] = f.max;
            j["step"] = f.step;
            j["default"] = f.slider_default;
            break;
        case K::Text:
            j["default"] = f.text_default;
            j["maxLength"] = f.max_length;
            j["multiline"] = f.multiline;
            break;
        case K::Choice: {
            auto opts = nlohmann::ordered_json::array();
            for (const auto& o : f.options) opts.push_back({{"value", o.value}, {"label", o.label}});
            j["options"] = std::move(opts);
            j["default"] = f.choice_default;
            break;
        }
    }
    return j;
}

// Returns the first failure found, in form order. An empty form passes before the permission is
// looked at, so an extension without settings needs no ui.settings.
std::optional<std::string> validate_settings(const std::vector<std::string>& permissions,
                                             const std::vector<SettingField>& settings) {
    if (settings.empty()) return std::nullopt;
    auto bad = [](std::string_view detail) { return std::optional<std::string>(ext_err_text("bad_setting", detail)); };
    bool has_permission = false;
    for (const auto& p : permissions) has_permission = has_permission || p == "ui.settings";
    if (!has_permission) return bad("needs ui.settings");
    if (settings.size() > 32) return bad("too many");
    std::set<std::string> keys;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const auto& f = settings[i];
        // A key that breaks the rules is not echoed; the detail is the control's position counted
        // from 1. A third control with the key "9x" gives "3".
        if (!valid_field_key(f.key)) return bad(std::to_string(i + 1));
        if (!keys.insert(f.key).second) return bad(f.key);
        if (!valid_text(f.label, 64)) return bad(f.key);
        if (f.description && !valid_text(*f.description, 200)) return bad(f.key);
        using K = SettingField::Kind;
        switch (f.kind) {
            case K::Toggle: break;
            case K::Slider: {
                const bool finite = std::isfinite(f.min) && std::isfinite(f.max) && std::isfinite(f.step) &&
                                    std::isfinite(f.slider_default);
                // The step is known to be positive before it divides. With min 0 and max 100, a
                // step of 0.5 makes 200 steps and passes, while 0.001 makes 100000 and fails. A
                // span that overflows to infinity fails the same test. The default must lie in the
                // range but not on a step.
                if (!finite || !(f.step > 0) || !(f.min < f.max) || !((f.max - f.min) / f.step <= 10000.0) ||
                    !(f.min <= f.slider_default && f.slider_default <= f.max))
                    return bad(f.key);
                break;
            }
            case K::Text:
                // The limit is checked before the cast, so the cast cannot lose anything; the
                // default text must then fit the control's own limit and line rule.
                if (f.max_length < 1 || f.max_length > 4000 ||
                    !valid_text_len(f.text_default, static_cast<std::size_t>(f.max_length), f.multiline))
                    return bad(f.key);
                break;
            case K::Choice: {
                if (f.options.empty() || f.options.size() > 32) return bad(f.key);
                std::set<std::string> values;
                for (const auto& o : f.options) {
                    // Option values must be distinct, since a stored choice is matched by value
                    // alone; labels may repeat.
                    if (!valid_text(o.value, 64) || !valid_text(o.label, 64) || !values.insert(o.value).second)
                        return bad(f.key);
                }
                if (!values.count(f.choice_default)) return bad(f.key);
                break;
            }
        }
    }
    return std::nullopt;
}

}  // namespace ovik::extensions
