#pragma once
// The gallery of generated chat pictures: every picture variant of every chat of an existing
// card whose file is in the images folder, newest message first.
#include <cstdint>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "media/images_dir.hpp"
#include "vault/vault.hpp"

namespace ovik::library {

struct VodeImageRow {
    std::string variant_id;
    std::string mime;
    std::string prompt;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string vode_id;
    std::string card_id;
    std::string vode_title;
    std::int64_t msg_ts = 0;
    bool operator==(const VodeImageRow&) const = default;
};

template <class J>
void to_json(J& j, const VodeImageRow& r) {
    j = J::object();
    j["variantId"] = r.variant_id;
    j["mime"] = r.mime;
    j["prompt"] = r.prompt;
    j["width"] = r.width;
    j["height"] = r.height;
    j["vodeId"] = r.vode_id;
    j["cardId"] = r.card_id;
    j["vodeTitle"] = r.vode_title;
    j["msgTs"] = r.msg_ts;
}

// Failures: "images directory is not set", "db not initialized", the database's text. Chats
// whose file does not open or hold JSON, and pictures whose file is missing, are passed over.
std::vector<VodeImageRow> vode_images_list(media::ImagesDir& images, vault::Vault& vault, db::Db& db);

}  // namespace ovik::library
