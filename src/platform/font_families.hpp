#pragma once
// The family names of the installed fonts, for the page's font pickers, through fontconfig.
// Enumerating is slow: call it on the blocking pool.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovik::platform {

// Each face's first family name, trimmed, blanks left out; duplicates compared lower-cased
// (the first spelling kept); ordered by the lower-cased name's bytes.
std::vector<std::string> font_families_from(const std::vector<std::string>& first_family_names);

// The system's fonts (fontconfig's configuration), or with `folder` only the fonts in it.
std::vector<std::string> system_font_families(const std::optional<std::filesystem::path>& folder = std::nullopt);

}  // namespace ovik::platform
