#pragma once
// An extension's settings form: up to 32 controls (toggle, slider, text, choice), read and
// written as the manifest's "settings" member, and the check of a form against its rules.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovik::extensions {

struct ChoiceOption {
    std::string value;
    std::string label;
    bool operator==(const ChoiceOption&) const = default;
};

struct SettingField {
    enum class Kind { Toggle, Slider, Text, Choice };
    Kind kind = Kind::Toggle;
    std::string key;
    std::string label;
    std::optional<std::string> description;
    bool toggle_default = false;
    double min = 0, max = 0, step = 0, slider_default = 0;
    std::string text_default;
    std::uint64_t max_length = 500;
    bool multiline = false;
    std::vector<ChoiceOption> options;
    std::string choice_default;
    bool operator==(const SettingField&) const = default;
};

// One control from its JSON object; false when the read fails (the manifest is then
// unreadable).
bool setting_field_read(const nlohmann::json& j, SettingField& out);
nlohmann::ordered_json setting_field_to_json(const SettingField& f);

// Checks the form; nothing, or the text "ext_err:bad_setting:{detail}".
std::optional<std::string> validate_settings(const std::vector<std::string>& permissions,
                                             const std::vector<SettingField>& settings);

}  // namespace ovik::extensions
