// JPEG through libjpeg-turbo, row by row. libjpeg reports errors by longjmp from its error
// manager, so the reading happens in one function whose state lives in a context object.
#include <cstdio>  // jpeglib.h needs FILE

#include <jpeglib.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "media/decode.hpp"

namespace ovik::media {
namespace {

// mgr must stay the first member: libjpeg keeps only a pointer to it, and on_error_exit casts that
// pointer back to the whole struct.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The text is formatted before the jump, while
// the error's details are still in cinfo, and decode_jpeg puts it into the exception.
void on_error_exit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr, int) {}  // warnings are not fatal and not logged

struct JpegContext {
    ByteView bytes;
    RowSink* sink = nullptr;
    DecodeOptions options;
    std::vector<std::uint8_t> row;   // the decoder's output row
    std::vector<std::uint8_t> rgba;  // CMYK pictures: the converted row
    bool too_large = false;
};

// The largest shrink (1/8, 1/4, 1/2) that still leaves twice the wanted size on both sides.
unsigned shrink_denominator(const jpeg_decompress_struct& cinfo, const DecodeOptions& o) {
    if (!o.shrink_target) return 1;
    const auto [tw, th] = o.shrink_target(cinfo.image_width, cinfo.image_height);
    // A zero side would make its own comparison below true for each divisor, so it counts as no
    // wish to shrink.
    if (tw == 0 || th == 0) return 1;
    // Tried from the strongest shrink down. For a 4000 x 3000 picture and a target of 400 x 300,
    // 1/8 gives 500 x 375, short of 800 x 600, while 1/4 gives 1000 x 750 and is taken.
    for (unsigned d : {8u, 4u, 2u}) {
        // Rounds up, as libjpeg does for its scaled output: 1001 pixels at 1/8 become 126.
        const std::uint64_t w = (std::uint64_t{cinfo.image_width} + d - 1) / d;
        const std::uint64_t h = (std::uint64_t{cinfo.image_height} + d - 1) / d;
        if (w >= 2ull * tw && h >= 2ull * th) return d;
    }
    return 1;
}

// Returns false both for a libjpeg error and for a picture over the limit; ctx->too_large tells
// the caller which. The caller destroys cinfo in either case.
bool read_jpeg(jpeg_decompress_struct* cinfo, JpegError* err, JpegContext* ctx) {
    // The jump target must be set before the first libjpeg call, since creating the decoder can
    // already report an error.
    if (setjmp(err->jump)) return false;
    // This call creates cinfo->mem, so the memory bound can only be set after it.
    jpeg_create_decompress(cinfo);
    // Progressive pictures keep every coefficient in memory: bound that too.
    cinfo->mem->max_memory_to_use = static_cast<long>(2 * ctx->options.max_pixel_bytes);
    jpeg_mem_src(cinfo, ctx->bytes.data(), static_cast<unsigned long>(ctx->bytes.size()));
    jpeg_read_header(cinfo, TRUE);
    if (!pixel_buffer_fits(cinfo->image_width, cinfo->image_height, ctx->options.max_pixel_bytes)) {
        ctx->too_large = true;
        return false;
    }
    // libjpeg turns YCCK into CMYK but does not turn CMYK into RGB, so both kinds come out as CMYK
    // and the loop below does the last step. Others come out as RGBA with alpha 255.
    const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
    cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    cinfo->scale_num = 1;
    // The scale must be set after the header is read and before decompression starts, which fixes
    // output_width and output_height. The sink gets both the shrunk size and the full one.
    cinfo->scale_denom = shrink_denominator(*cinfo, ctx->options);
    jpeg_start_decompress(cinfo);
    const std::uint32_t w = cinfo->output_width, h = cinfo->output_height;
    ctx->row.resize(std::size_t{w} * 4);
    if (cmyk) ctx->rgba.resize(std::size_t{w} * 4);
    ctx->sink->begin(w, h, cinfo->image_width, cinfo->image_height);
    // Adobe writes CMYK inverted; the others plain.
    const bool inverted = cinfo->saw_Adobe_marker;
    while (cinfo->output_scanline < h) {
        JSAMPROW rows[1] = {ctx->row.data()};
        // Without a new row the loop would never end, so it stops, and the check after it reports
        // the missing rows.
        if (jpeg_read_scanlines(cinfo, rows, 1) != 1) break;
        if (!cmyk) {
            ctx->sink->row(ctx->row.data());
            continue;
        }
        for (std::size_t x = 0; x < w; ++x) {
            const std::uint8_t* p = ctx->row.data() + x * 4;
            unsigned c = p[0], m = p[1], yy = p[2], k = p[3];
            // From here on 255 means no ink in both variants.
            if (!inverted) c = 255 - c, m = 255 - m, yy = 255 - yy, k = 255 - k;
            std::uint8_t* q = ctx->rgba.data() + x * 4;
            // The product of two 0 to 255 values, scaled back and rounded to nearest by the 127.
            // With c = 100 and k = 200 that is 20127 / 255 = 78.
            q[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
            q[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
            q[2] = static_cast<std::uint8_t>((yy * k + 127) / 255);
            q[3] = 255;
        }
        ctx->sink->row(ctx->rgba.data());
    }
    if (cinfo->output_scanline < h) {
        std::snprintf(err->message, sizeof err->message, "JPEG data ends early");
        return false;
    }
    return true;
}

}  // namespace

void decode_jpeg(ByteView bytes, RowSink& sink, const DecodeOptions& options) {
    // Zeroed so that destroying it is harmless even if creation fails early: with a null cinfo.mem
    // there is nothing to release.
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    // The error manager must be in place before read_jpeg creates the decoder. jpeg_std_error
    // fills in the defaults, so the two handlers are replaced after it.
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_error_exit;
    err.mgr.emit_message = on_message;
    JpegContext ctx;
    ctx.bytes = bytes;
    ctx.sink = &sink;
    ctx.options = options;
    bool ok = false;
    try {
        ok = read_jpeg(&cinfo, &err, &ctx);
    } catch (...) {
        // An exception from the sink or from growing a row buffer does not go through longjmp, so
        // the decoder is released here as well.
        jpeg_destroy_decompress(&cinfo);
        throw;
    }
    jpeg_destroy_decompress(&cinfo);
    // Tested before ok, which is false here too but with no libjpeg message to show.
    if (ctx.too_large) throw Error("picture too large to decode");
    if (!ok) throw Error(std::string("JPEG: ") + err.message);
}

}  // namespace ovik::media
