/*
 * Finds the pictures a card's JSON document refers to and, on a save, turns an embedded one into
 * the card's stored art. The extraction takes the first embedded picture, checks that it decodes
 * and only then writes it. Finding dropped keys compares the new document with the one still in
 * the blob, so it must run before the save overwrites that blob; afterwards nothing would count as
 * dropped.
 */
#include "storage/card_assets.hpp"

#include <algorithm>

#include "core/json_member.hpp"
#include "media/image_commands.hpp"
#include "media/image_store.hpp"
#include "storage/card_blob.hpp"

namespace ovik::storage {
namespace {

using Json = nlohmann::json;

using core::json_member;

bool is_embedded_picture(const Json& uri) {
    return uri.is_string() && uri.get_ref<const std::string&>().starts_with("data:image");
}

}  // namespace

std::vector<std::string> card_asset_keys(const Json& doc) {
    std::vector<std::string> keys;
    const Json& assets = json_member(json_member(doc, "data"), "assets");
    if (!assets.is_array()) return keys;
    for (const auto& asset : assets)
        if (auto key = media::asset_key_from_uri(asset)) keys.push_back(std::move(*key));
    return keys;
}

std::optional<std::string> card_asset_images(const Json& doc) {
    const Json& assets = json_member(json_member(doc, "data"), "assets");
    if (assets.is_array()) {
        // Entry order decides, not the type: an avatar listed before an icon wins. An art entry
        // whose uri is not embedded is passed over and the search goes on.
        for (const auto& asset : assets) {
            const Json& type = json_member(asset, "type");
            const bool art_type = type.is_string() && (type == "icon" || type == "avatar");
            const Json& uri = json_member(asset, "uri");
            if (art_type && is_embedded_picture(uri)) return uri.get<std::string>();
        }
    }
    const Json& avatar = json_member(json_member(json_member(doc, "imported_from"), "original"), "avatar");
    if (is_embedded_picture(avatar)) return avatar.get<std::string>();
    return std::nullopt;
}

std::vector<std::string> card_dropped_asset_keys(const vault::Vault& vault, const std::string& blob_path,
                                                 const Json& next) {
    const auto kept = card_asset_keys(next);
    const auto stored = blob_json_load(vault, blob_path);
    std::vector<std::string> dropped;
    if (!stored) return dropped;
    for (auto& key : card_asset_keys(*stored))
        if (std::find(kept.begin(), kept.end(), key) == kept.end()) dropped.push_back(std::move(key));
    return dropped;
}

std::optional<std::string> extract_image(const Json& doc, media::ImagesDir& images, const std::string& image_key,
                                         db::ContentWrite& write, bool encrypt) {
    (void)media::images_dir(images);  // throws when no pictures folder is set
    const auto uri = card_asset_images(doc);
    if (!uri) return std::nullopt;
    // Decoded only as a test, since the write takes the URI text itself; a picture that fails here
    // leaves the stored art untouched.
    auto decoded = media::data_uri_decode(*uri);
    if (!decoded) return std::nullopt;
    std::string mime = media::image_write(images, write, image_key, *uri, encrypt);
    // An empty MIME in the row would mean no art.
    if (mime.empty()) mime = "image/png";
    media::image_thumbs_remove(media::image_key_dir(images, image_key), image_key);
    return mime;
}

}  // namespace ovik::storage
