#pragma once
// The pictures the display asks for: the stored picture, its static tile (".thumb", a PNG that
// fits 384 x 384) or, for animated PNG art, its animated tile (".athumb", an animated WebP whose
// longer side is at most 384). Tiles are stored sealed and built again once the store has
// removed them; ".nothumb" marks a picture that does not decode.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/decode.hpp"
#include "media/images_dir.hpp"
#include "media/resample.hpp"
#include "vault/vault.hpp"

namespace ovik::media {

inline constexpr std::uint32_t kTileSide = 384;
inline constexpr std::size_t kAnimTileMaxFrames = 120;
inline constexpr std::size_t kServeAnimWebpMaxBytes = 3 * 1024 * 1024;

struct ServedPicture {
    std::string mime;
    std::vector<std::uint8_t> bytes;
};

// The picture to display for `key` in the images folder, or nothing when it is missing; a tile
// is built and stored on the way.
std::optional<ServedPicture> image_thumb_make(const vault::Vault& vault, const ImagesDir& images,
                                              std::string_view key, bool thumb, bool anim);

// Builds the key's static tile from its picture, stores it sealed as ".thumb" when the vault
// is unlocked (publishing one thumbnail change), and gives the PNG. Nothing when ".nothumb"
// exists or the picture is missing or does not decode (which writes ".nothumb").
std::optional<std::vector<std::uint8_t>> image_thumb_read(const vault::Vault& vault, const std::string& key_folder,
                                                          std::string_view key);

// The static tile's size: fits 384 x 384, small pictures enlarged.
Size static_tile_size(std::uint32_t width, std::uint32_t height);
// The animated tile's size: the longer side at most 384, never enlarged.
Size anim_tile_size(std::uint32_t width, std::uint32_t height);

// The animated WebP tile of an APNG (at most 120 frames), or nothing when the bytes are no
// APNG, hold fewer than 2 frames that decode, or do not encode.
std::optional<std::vector<std::uint8_t>> build_anim_tile(ByteView source);
// The static PNG tile of any picture of a known format; throws ovik::Error when it does not
// decode.
std::vector<std::uint8_t> build_static_tile(ByteView source);

}  // namespace ovik::media
