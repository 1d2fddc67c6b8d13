#pragma once
// The extension manifest: its record, the strict reading and checking of manifest.json
// (one refusal, in a fixed order) and the compact writer.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "extensions/settings_form.hpp"

namespace ovik::extensions {

struct Author {
    std::optional<std::string> name;
    std::string key;
    bool operator==(const Author&) const = default;
};

struct Manifest {
    std::string id;
    std::string name;
    std::string version;
    std::string entry;
    std::optional<std::string> description;
    std::vector<std::string> permissions;
    std::vector<std::string> net;
    std::optional<std::string> icon;
    Author author;
    std::vector<SettingField> settings;
    std::map<std::string, std::string> optional;
    std::map<std::string, std::string> why;
    bool operator==(const Manifest&) const = default;
};

inline constexpr std::size_t kManifestMaxBytes = 65536;

// The gate for every manifest from a package or a developer folder. `exists` answers whether
// the package (or folder) holds a file of exactly that name. Throws ovik::Error with the
// extension error text of the first failing rule.
Manifest manifest_validate(std::string_view bytes, const std::function<bool(const std::string&)>& exists);

// The typed read alone (a stored manifest column): nothing when it does not read.
std::optional<Manifest> manifest_read_typed(std::string_view text);

nlohmann::ordered_json manifest_json(const Manifest& m);
// Compact JSON text.
std::string manifest_to_json(const Manifest& m);

}  // namespace ovik::extensions
