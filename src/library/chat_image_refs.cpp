/*
 * Walks a chat's messages and records each picture they name in the caller's map, passing over
 * unexpected shapes instead of throwing.
 */
#include "library/chat_image_refs.hpp"

namespace ovik::library {
namespace {

// A missing key or a value that is not text gives the fallback; an empty text is returned as it
// is.
std::string text_or(const nlohmann::json& object, const char* key, const char* fallback) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

// Adds to `out` without clearing it, so several chats can share one map; a key met again takes the
// later MIME type.
void backup_images_map(const nlohmann::json& messages, std::map<std::string, std::string>& out) {
    if (!messages.is_array()) return;
    for (const auto& m : messages) {
        if (!m.is_object()) continue;
        if (const auto images = m.find("images"); images != m.end() && images->is_array())
            for (const auto& img : *images)
                if (img.is_object())
                    if (const auto key = img.find("key"); key != img.end() && key->is_string())
                        out[key->get<std::string>()] = text_or(img, "mime", "image/webp");
        // Variant ids stand without a prefix in the document: id "7" is entered as "chatimg_7".
        if (const auto image = m.find("image"); image != m.end() && image->is_object())
            if (const auto variants = image->find("variants"); variants != image->end() && variants->is_array())
                for (const auto& v : *variants)
                    if (v.is_object())
                        if (const auto id = v.find("id"); id != v.end() && id->is_string())
                            out["chatimg_" + id->get<std::string>()] = text_or(v, "mime", "image/png");
    }
}

}  // namespace ovik::library
