// PNG through libpng's sequential reader. libpng reports errors by longjmp, so
// the reading happens in one function whose state lives in a context object, never in locals
// that a jump would skip.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "media/decode.hpp"

namespace ovik::media {
namespace {

// Serves as both the error pointer and the read pointer of libpng, so the callbacks find it
// without globals. It lives in decode_png_pieces and so outlives a jump out of read_png.
struct PngContext {
    std::span<const ByteView> pieces;  // read one after the other as one stream
    std::size_t piece = 0, offset = 0;
    RowSink* sink = nullptr;
    std::uint64_t limit = 0;
    std::vector<std::uint8_t> buffer;     // one row, or the whole picture when interlaced
    std::vector<png_bytep> row_pointers;  // interlaced pictures only
    // A fixed array, so keeping the text needs no allocation just before the jump; anything past
    // 159 characters is cut.
    char message[160] = {};
    bool too_large = false;
};

// libpng requires that this does not return. The jump lands at the setjmp in read_png, which then
// returns false.
void on_error(png_structp png, png_const_charp msg) {
    auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
    std::snprintf(ctx->message, sizeof ctx->message, "%s", msg ? msg : "PNG error");
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// libpng expects exactly length bytes or an error, so one call may span pieces. With pieces of 5
// and 10 bytes and a length of 8, it copies 5, moves to the second piece and copies 3, leaving
// offset at 3.
void on_read(png_structp png, png_bytep out, png_size_t length) {
    auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
    while (length > 0) {
        // png_error does not return, so pieces is never indexed past its end below.
        if (ctx->piece >= ctx->pieces.size()) png_error(png, "PNG data ends early");
        const ByteView piece = ctx->pieces[ctx->piece];
        const std::size_t n = std::min(length, piece.size() - ctx->offset);
        std::memcpy(out, piece.data() + ctx->offset, n);
        out += n;
        length -= n;
        ctx->offset += n;
        // An empty piece copies nothing and meets this test at once, so it is passed over and
        // cannot stall the loop.
        if (ctx->offset == piece.size()) ++ctx->piece, ctx->offset = 0;
    }
}

// Returns false when libpng failed (the text is in ctx->message).
bool read_png(png_structp png, png_infop info, PngContext* ctx) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, ctx, on_read);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    // Checked on the header alone, before any buffer is sized from these numbers.
    if (!pixel_buffer_fits(width, height, ctx->limit)) {
        ctx->too_large = true;
        return false;
    }
    const int color = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    // The calls from here to the filler bring each colour type and depth to 8-bit RGBA, the one
    // layout the sink is given.
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    // Turns a transparent colour or palette alpha into a real alpha channel. The filler below then
    // adds an opaque fourth byte only to pixels that still have three.
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_strip_16(png);
    if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(png);
    // Must follow the transformation calls: it applies them to info, so that the row size below is
    // that of the output and not of the file.
    png_read_update_info(png, info);
    // The buffers below hold width * 4 bytes a row, 400 for a width of 100, and libpng writes
    // whole rows into them. Any other layout must stop here.
    if (png_get_rowbytes(png, info) != std::size_t{width} * 4) png_error(png, "unexpected PNG row layout");

    const std::size_t stride = std::size_t{width} * 4;
    // An interlaced row is complete only after the last pass, so the whole picture is held before
    // the sink starts. Otherwise one row is kept at a time, and an error can come after the sink
    // already has rows.
    if (passes > 1) {
        ctx->buffer.resize(stride * height);
        ctx->row_pointers.resize(height);
        for (png_uint_32 y = 0; y < height; ++y) ctx->row_pointers[y] = ctx->buffer.data() + stride * y;
        png_read_image(png, ctx->row_pointers.data());
        ctx->sink->begin(width, height, width, height);
        for (png_uint_32 y = 0; y < height; ++y) ctx->sink->row(ctx->row_pointers[y]);
    } else {
        ctx->buffer.resize(stride);
        ctx->sink->begin(width, height, width, height);
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(png, ctx->buffer.data(), nullptr);
            ctx->sink->row(ctx->buffer.data());
        }
    }
    return true;
}

}  // namespace

// The whole file is passed as a single piece, with the CRC checks left on.
void decode_png(ByteView bytes, RowSink& sink, const DecodeOptions& options) {
    decode_png_pieces(std::span<const ByteView>(&bytes, 1), sink, options, false);
}

void decode_png_pieces(std::span<const ByteView> pieces, RowSink& sink, const DecodeOptions& options,
                       bool skip_critical_crc) {
    PngContext ctx;
    ctx.pieces = pieces;
    ctx.sink = &sink;
    ctx.limit = options.max_pixel_bytes;
    // ctx goes in as the error pointer here, which is what on_error fetches; read_png sets the
    // read pointer separately.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, on_error, on_warning);
    if (!png) throw Error("PNG decoder unavailable");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        throw Error("PNG decoder unavailable");
    }
    // Our own pixel limit governs; libpng's default width/height caps would refuse less.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    // Critical chunks with a wrong CRC are then used without a warning, while the handling of
    // ancillary chunks stays at libpng's default.
    if (skip_critical_crc) png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_NO_CHANGE);
    bool ok = false;
    try {
        ok = read_png(png, info, &ctx);
    } catch (...) {
        // Exceptions from the sink or from a buffer's growth arrive here rather than by longjmp,
        // and the libpng structs have no destructor to free them.
        png_destroy_read_struct(&png, &info, nullptr);
        throw;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    if (ctx.too_large) throw Error("picture too large to decode");
    if (!ok) throw Error(std::string("PNG: ") + ctx.message);
}

}  // namespace ovik::media
