/*
 * Derives a picture key and MIME type from a chat document's `art` member.
 */
#include "storage/vode_art.hpp"

#include <algorithm>
#include <cctype>

namespace ovik::storage {

std::optional<std::pair<std::string, std::string>> vode_art_image_keys(const nlohmann::json& doc) {
    if (!doc.is_object()) return std::nullopt;
    auto art = doc.find("art");
    if (art == doc.end() || !art->is_object()) return std::nullopt;
    auto id = art->find("id");
    if (id == art->end() || !id->is_string()) return std::nullopt;
    const auto& text = id->get_ref<const std::string&>();
    // Counted in bytes: a 36-character UUID with dashes passes, 31 digits do not.
    if (text.size() < 32 || text.size() > 64) return std::nullopt;
    // The cast matters because isxdigit is undefined for negative values, which bytes from 0x80 up
    // can be as plain char.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '-'; }))
        return std::nullopt;
    auto mime = art->find("mime");
    return std::pair{"chatimg_" + text, mime != art->end() && mime->is_string() ? mime->get<std::string>() : "image/png"};
}

}  // namespace ovik::storage
