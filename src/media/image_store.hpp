#pragma once
// The keyed image store: one file per key in a vault's images folder ("<stem>.img", plain or
// sealed) beside its variants (".thumb", ".athumb", ".nothumb"). Every picture path of the back
// end is built here.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/images_dir.hpp"
#include "vault/vault.hpp"

namespace ovik::media {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kPictureExt = ".img";
inline constexpr std::string_view kThumbExt = ".thumb";
inline constexpr std::string_view kAnimThumbExt = ".athumb";
inline constexpr std::string_view kNoThumbExt = ".nothumb";

// The folder path, or "images directory is not set".
std::string images_dir(const ImagesDir& images);

// The folder that holds the key's files: the home images folder for the account-wide kinds
// while an extra vault is open, else wherever the key's picture already is, else the images
// folder. Fails with images_dir's text.
std::string image_key_dir(const ImagesDir& images, std::string_view key);

// The key with every "/", "\" and ":" replaced by "_".
std::string image_file_stem(std::string_view key);

// True when `name` can stand as one file name inside a folder: no "/", no NUL, not "." or "..".
bool file_name_usable(std::string_view name);

// "{folder}/{stem}{ext}". A key whose stem cannot name a file in the folder (a NUL byte) fails
// with "image key cannot name a file".
std::string image_variant_path(const std::string& folder, std::string_view key, std::string_view ext);

bool image_file_exists(const std::string& folder, std::string_view key);

// The picture's plain bytes; nothing when it cannot be read, is sealed while the vault is
// locked, or does not open. Fails only with "images directory is not set".
std::optional<Bytes> image_read(const ImagesDir& images, const vault::Vault& vault, std::string_view key);

// "data:" MIME "," base64 -> (MIME, bytes); nothing for anything else.
std::optional<std::pair<std::string, Bytes>> data_uri_decode(std::string_view text);
std::string data_uri_build(std::string_view mime, const Bytes& bytes);

// Deletes the key's ".thumb", ".athumb" and ".nothumb"; failures ignored.
void image_thumbs_remove(const std::string& folder, std::string_view key);
// For each key: "{key}.img" (the key as given) and then its variants; failures ignored. A key
// that cannot name a file in the folder is passed over.
void images_remove(const std::string& folder, const std::vector<std::string>& keys);

bool image_key_is_safe(std::string_view key);

// The "asset_" key a JSON asset object's `uri` points at ("qelchat-asset://asset_...").
std::optional<std::string> asset_key_from_uri(const nlohmann::json& asset);

// The "chatimg_" key of a folder entry when `text` names it.
std::optional<std::string> vode_picture_of(std::string_view entry_name, std::string_view text);

// (key, size) of a folder entry that picture sync may offer.
std::optional<std::pair<std::string, std::uint64_t>> stored_picture_entry(std::string_view entry_name,
                                                                          std::uint64_t size);

// Every picture directly in the images folder that picture sync may offer, as key -> stored
// size; empty when the folder cannot be listed.
std::map<std::string, std::uint64_t> local_pictures(const ImagesDir& images);

// The key of an inventory entry (a JSON array whose first element is the key) when it is safe
// and not stored here.
std::optional<std::string> missing_image_key_of(const ImagesDir& images, const nlohmann::json& entry);

// Rename, else copy (replacing) and delete the source. Fails with the last step's text.
void file_move(const std::string& source, const std::string& target);

// The pictures picture sync sends, one JSON object per safe key, in the order given.
class SyncPicturePack {
public:
    struct CardMime {
        std::string card;
        std::string mime;
    };
    SyncPicturePack(const ImagesDir& images, const vault::Vault& vault, std::vector<std::string> keys,
                    std::map<std::string, CardMime> table);
    // The next object, or nothing when every key has been taken.
    std::optional<nlohmann::json> next();

private:
    const ImagesDir& images_;
    const vault::Vault& vault_;
    std::vector<std::string> keys_;
    std::map<std::string, CardMime> table_;
    std::size_t index_ = 0;
};

}  // namespace ovik::media
