#pragma once
// File names for what the back end writes into a folder the user chose: a name safe on every
// supported file system, and the first free name in a folder.
#include <string>
#include <string_view>
#include <utility>

namespace ovik::storage {

// (stem, extension): the extension runs from the last dot (not a leading one), or from the
// dot before it when the part between is 1 to 5 lower-case letters or digits ("x.tar.gz").
std::pair<std::string, std::string> export_name_split(std::string_view name);

// Control characters and <>:"/\|?* become "_"; the stem is cut to 120 characters, trailing dots
// and spaces go, an empty stem becomes "export", and a reserved device name gets a "_".
std::string export_file_name(std::string_view name);

// "{folder}/{name}" when nothing of that name exists there, else the first free
// "{stem} ({n}){ext}" counting from 2.
std::string export_path(const std::string& folder, const std::string& name);

}  // namespace ovik::storage
