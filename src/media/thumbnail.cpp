/*
 * Answers a request for a picture with the stored picture or a smaller tile, building the tile
 * from the picture when none is stored. Each request falls through from the best answer to the
 * plainest: animated tile, static tile, then the picture itself. The files beside the picture are
 * the only state kept between calls: a stored tile saves the work next time, and an empty marker
 * stops a picture that failed to decode from being tried again. Storing is best effort, so a tile
 * that cannot be kept is still served.
 */
#include "media/thumbnail.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "core/error.hpp"
#include "core/path_facts.hpp"
#include "db/content_write.hpp"
#include "db/storage_core.hpp"
#include "vault/sealed_files.hpp"
#include "media/apng.hpp"
#include "media/encode.hpp"
#include "media/image_sniff.hpp"
#include "media/image_store.hpp"
#include "vault/crypto.hpp"

namespace ovik::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Rounds to a whole pixel and clamps, so a very flat picture never gets a side of 0: at 4000 x 2
// the static scale is 0.096, the height comes to 0.192, and the tile is 384 x 1.
std::uint32_t side_of(double v) {
    const double r = std::round(v);
    if (r < 1.0) return 1;
    if (r > double(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

// A key for which no path can be formed is treated like a missing file, so callers have one empty
// case to handle and no exception.
std::optional<std::string> path_of(const std::string& folder, std::string_view key, std::string_view ext) {
    try {
        return image_variant_path(folder, key, ext);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::optional<Bytes> read_variant(const vault::Vault& vault, const std::string& folder, std::string_view key,
                                  std::string_view ext) {
    const auto path = path_of(folder, key, ext);
    if (!path) return std::nullopt;
    return vault::file_read_maybe_sealed(vault, *path);
}

// Tiles are always stored sealed: with the vault locked a tile is answered but not kept. A tile
// has no index row.
void store_sealed(const vault::Vault& vault, const std::string& path, std::string_view key,
                  const Bytes& bytes) {
    try {
        db::write_sealed(vault, nullptr, path, bytes, {}, {db::ContentKind::Thumbnail, std::string(key)});
    } catch (const std::exception&) {
        // Made again when next asked for.
    }
}

// Only the file's existence counts, so it stays empty. If it cannot be created, nothing is
// reported and the picture is decoded again at the next request.
void write_marker(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

// The sum is formed in 64 bits, so it cannot wrap before it is compared with the 32-bit limit.
std::int32_t add_saturating(std::int32_t a, std::uint32_t b) {
    const std::int64_t sum = std::int64_t{a} + b;
    return sum > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                          : static_cast<std::int32_t>(sum);
}

// Decodes and scales in one pass over the rows; throws ovik::Error when the picture does not
// decode.
Rgba static_tile_pixels(ByteView source) {
    ScalingSink sink(Filter::Area, static_tile_size);
    DecodeOptions options;
    // Uses the same size function as the sink, so the decoder is given the very size the sink
    // scales to.
    options.shrink_target = [](std::uint32_t w, std::uint32_t h) {
        const Size s = static_tile_size(w, h);
        return std::make_pair(s.width, s.height);
    };
    decode_still(source, sink, options);
    return sink.take();
}

// The static tile from the key's picture, `source` when the caller has read it already.
std::optional<Bytes> thumb_read(const vault::Vault& vault, const std::string& folder,
                                std::string_view key, const std::optional<Bytes>* source) {
    // The marker is checked before the picture is read or decoded, which keeps a broken picture
    // cheap on repeated requests.
    const auto marker = path_of(folder, key, kNoThumbExt);
    const auto thumb = path_of(folder, key, kThumbExt);
    if (!marker || !thumb || core::entry_exists(*marker)) return std::nullopt;
    std::optional<Bytes> read;
    // A null `source` means nobody has looked yet. A pointer to an empty optional means the caller
    // looked and found no picture, so it is not read a second time.
    if (!source) {
        read = read_variant(vault, folder, key, kPictureExt);
        source = &read;
    }
    // A missing picture leaves no marker, so a tile can still be made if the picture turns up
    // later.
    if (!*source) return std::nullopt;

    Rgba tile;
    try {
        tile = static_tile_pixels(**source);
    } catch (const Error&) {
        // Only ovik::Error marks the picture as undecodable; an exception of another type passes
        // to the caller and leaves no marker.
        write_marker(*marker);
        return std::nullopt;
    }
    Bytes png;
    try {
        png = encode_png(tile);
    } catch (const Error&) {
        return std::nullopt;  // an encoder failure says nothing about the picture: no marker
    }
    store_sealed(vault, *thumb, key, png);
    return png;
}

}  // namespace

Size static_tile_size(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return {1, 1};
    // The smaller ratio wins so that both sides fit: 1920 x 1080 gives min(0.2, 0.356) = 0.2 and a
    // tile of 384 x 216.
    const double r = std::min(double(kTileSide) / width, double(kTileSide) / height);
    return {side_of(width * r), side_of(height * r)};
}

Size anim_tile_size(std::uint32_t width, std::uint32_t height) {
    // The 1 in the list keeps the division below defined for a 0 x 0 picture, whose sides then
    // come out as 1 each.
    const std::uint32_t longer = std::max({width, height, 1u});
    const float r = std::min(1.0f, float(kTileSide) / float(longer));
    return {side_of(float(width) * r), side_of(float(height) * r)};
}

std::vector<std::uint8_t> build_static_tile(ByteView source) { return encode_png(static_tile_pixels(source)); }

std::optional<Bytes> build_anim_tile(ByteView source) {
    try {
        ApngReader reader(source, kMaxPixelBytes, kAnimTileMaxFrames);
        const Size tile = anim_tile_size(reader.width(), reader.height());
        WebpAnimOptions options;
        options.quality = 78.0f;
        WebpAnimWriter writer(tile.width, tile.height, options);
        // Successive canvases mostly differ in a little: only what changed is scaled again.
        std::optional<FrameScaler> scaler;
        // `start` is the sum of the durations before the frame: delays of 100, 0 and 50 ms start
        // the frames at 0, 100 and 120 and put the end at 170.
        std::size_t frames = 0;
        std::int32_t start = 0;
        while (frames < kAnimTileMaxFrames) {
            const ApngFrameInfo* info = nullptr;
            const Rgba* canvas = nullptr;
            try {
                canvas = reader.next(&info);
            } catch (const Error&) {
                break;  // keep what decoded so far
            }
            if (!canvas) break;
            std::uint32_t duration = apng_delay_ms(info->delay_num, info->delay_den);
            // Shorter delays are raised to 20 ms. Without this a delay of 0 would give two frames
            // the same start time.
            if (duration < 21) duration = 20;
            if (canvas->width == tile.width && canvas->height == tile.height) {
                writer.add(*canvas, start);
            } else {
                // Created once, from the first canvas that needs scaling, and kept for the whole
                // loop, because reusing unchanged rows depends on the frame scaled before.
                if (!scaler) scaler.emplace(Filter::Triangle, canvas->width, canvas->height, tile.width, tile.height);
                writer.add(scaler->scale(*canvas, reader.changed_rows()), start);
            }
            ++frames;
            start = add_saturating(start, duration);
        }
        // A single frame is no animation; the caller then goes on to the static tile.
        if (frames < 2) return std::nullopt;
        // The end mark at the sum of all durations: the last frame plays its full duration.
        return writer.finish(start);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::optional<Bytes> image_thumb_read(const vault::Vault& vault, const std::string& key_folder,
                                      std::string_view key) {
    return thumb_read(vault, key_folder, key, nullptr);
}

std::optional<ServedPicture> image_thumb_make(const vault::Vault& vault, const ImagesDir& images,
                                              std::string_view key, bool thumb, bool anim) {
    // The outer optional says whether the read was tried, the inner one whether it found anything,
    // so a missing picture is remembered as well.
    const std::string folder = image_key_dir(images, key);
    // The source picture is read at most once per request.
    std::optional<std::optional<Bytes>> source;
    auto picture = [&]() -> const std::optional<Bytes>& {
        if (!source) source = read_variant(vault, folder, key, kPictureExt);
        return *source;
    };
    // Members in a braced list are initialised left to right, so the type is sniffed before the
    // bytes are moved away.
    auto served = [](Bytes bytes) { return ServedPicture{image_mime_sniff(bytes), std::move(bytes)}; };

    if (thumb && anim) {
        if (auto athumb = read_variant(vault, folder, key, kAnimThumbExt)) return served(std::move(*athumb));
        if (const auto& src = picture()) {
            // An animated WebP up to 3 MiB is sent as stored. A larger one goes on to
            // build_anim_tile, which reads only APNG, and so ends at the static tile.
            if (src->size() <= kServeAnimWebpMaxBytes && webp_is_animated(*src)) return ServedPicture{"image/webp", *src};
            if (auto tile = build_anim_tile(*src)) {
                if (const auto path = path_of(folder, key, kAnimThumbExt)) store_sealed(vault, *path, key, *tile);
                return served(std::move(*tile));
            }
        }
    }
    if (thumb) {
        if (auto stored = read_variant(vault, folder, key, kThumbExt)) return served(std::move(*stored));
        if (auto tile = thumb_read(vault, folder, key, &picture()))
            return ServedPicture{"image/png", std::move(*tile)};
    }
    if (const auto& src = picture()) return served(*src);
    return std::nullopt;
}

}  // namespace ovik::media
