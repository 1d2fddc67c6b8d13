#pragma once
// The picture key of a chat's own art.
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace ovik::storage {

// ("chatimg_" + art.id, art.mime or "image/png") when `art.id` is 32 to 64 hexadecimal digits
// (either case) or '-'; nothing otherwise.
std::optional<std::pair<std::string, std::string>> vode_art_image_keys(const nlohmann::json& doc);

}  // namespace ovik::storage
