#pragma once
// Animated art re-encoded as animated WebP: GIF and APNG card art (longest side 2048), and
// animated WebP backgrounds (longest side 1920, quality lowered once when the result is over
// 7 MiB). Frames are decoded, scaled and encoded one at a time; the frame count and canvas
// limits are checked before the first frame is decoded wherever the file declares them.
// Every failure is one sentence for the page.
#include <cstdint>
#include <string>

#include "core/runtime.hpp"
#include "ipc/invocation.hpp"
#include "media/decode.hpp"

namespace ovik::media {

inline constexpr std::uint32_t kAnimMaxFrames = 600;
inline constexpr std::uint32_t kAnimMaxSide = 4096;
inline constexpr std::size_t kBackgroundMaxBytes = 7'340'032;

// The output size of a w x h canvas whose longest side may be at most `longest`; never enlarged.
std::pair<std::uint32_t, std::uint32_t> anim_output_size(std::uint32_t w, std::uint32_t h, std::uint32_t longest);

std::vector<std::uint8_t> anim_transcode(ByteView bytes, std::uint32_t longest, float quality);
std::vector<std::uint8_t> webp_anim_reencode(ByteView bytes, std::uint32_t longest, float quality);
// The background road: 1920 at 85, again at 70 when over kBackgroundMaxBytes. `encode` is the
// re-encoding step (webp_anim_reencode unless a test gives another).
std::vector<std::uint8_t> bg_reencode_with(ByteView bytes,
                                           const std::function<std::vector<std::uint8_t>(ByteView, float)>& encode);

// The commands: raw bytes in, raw bytes out, on the runtime's blocking pool.
core::Task<ipc::RawBytes> anim_to_webp_cmd(core::Runtime& rt, ipc::RawBytes body);
core::Task<ipc::RawBytes> bg_anim_reencode(core::Runtime& rt, ipc::RawBytes body);

}  // namespace ovik::media
