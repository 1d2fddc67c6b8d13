#pragma once
// The pictures a chat document's messages name, for whatever carries a chat elsewhere (a move
// between vaults, a backup): key -> MIME type.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace ovik::library {

// For each message: every `images` entry with a text `key` (its text `mime`, else "image/webp"),
// and every `image.variants` entry with a text `id` as "chatimg_" + id (its text `mime`, else
// "image/png"). Values of other shapes are passed over.
void backup_images_map(const nlohmann::json& messages, std::map<std::string, std::string>& out);

}  // namespace ovik::library
