/*
 * Turns RGBA pixels into encoded bytes in memory: one picture into a PNG, or frames of equal size
 * into an animated WebP. For PNG, a context object holds the row pointers libpng reads from and
 * collects the bytes it writes; libpng's errors come back by longjmp and leave as Error. For WebP,
 * the writer keeps one libwebp encoder from construction to destruction. Frames must be added in
 * order of time, then the end time is given once and the file is assembled.
 */
#include "media/encode.hpp"

#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <csetjmp>
#include <cstdio>
#include <string>

#include "core/error.hpp"

namespace ovik::media {
namespace {

// Holds what must survive a longjmp out of write_png: the output, the row pointers and the error
// text. It belongs to encode_png.
struct PngWriteContext {
    std::vector<std::uint8_t> out;
    std::vector<png_bytep> rows;
    char message[160] = {};
};

void on_error(png_structp png, png_const_charp msg) {
    auto* ctx = static_cast<PngWriteContext*>(png_get_error_ptr(png));
    std::snprintf(ctx->message, sizeof ctx->message, "%s", msg ? msg : "PNG error");
    png_longjmp(png, 1);
}
void on_warning(png_structp, png_const_charp) {}
// libpng hands over its output in chunks of varying length; appending them in order gives the
// file.
void on_write(png_structp png, png_bytep data, png_size_t length) {
    auto* ctx = static_cast<PngWriteContext*>(png_get_io_ptr(png));
    ctx->out.insert(ctx->out.end(), data, data + length);
}
// Nothing to flush for a memory buffer, but with a custom write function libpng takes a flush
// function too.
void on_flush(png_structp) {}

// Returns false after a libpng error, with the text in ctx->message. The caller frees the structs
// either way.
bool write_png(png_structp png, png_infop info, const Rgba* image, PngWriteContext* ctx) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, ctx, on_write, on_flush);
    png_set_IHDR(png, info, image->width, image->height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    ctx->rows.resize(image->height);
    // libpng's row pointers are not const, hence the cast; with the identity transform the pixels
    // are only read. The pointers must stay valid until png_write_png is done.
    for (std::uint32_t y = 0; y < image->height; ++y)
        ctx->rows[y] = const_cast<png_bytep>(image->pixels.data() + std::size_t{y} * image->width * 4);
    png_set_rows(png, info, ctx->rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    return true;
}

}  // namespace

std::vector<std::uint8_t> encode_png(const Rgba& image) {
    // The row pointers are computed from width and height alone, so the buffer must match them
    // exactly: a 2 x 3 picture needs 24 bytes.
    if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4)
        throw Error("PNG: nothing to encode");
    PngWriteContext ctx;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx, on_error, on_warning);
    if (!png) throw Error("PNG encoder unavailable");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        throw Error("PNG encoder unavailable");
    }
    bool ok = false;
    try {
        ok = write_png(png, info, &image, &ctx);
    } catch (...) {
        png_destroy_write_struct(&png, &info);
        throw;
    }
    png_destroy_write_struct(&png, &info);
    if (!ok) throw Error(std::string("PNG: ") + ctx.message);
    // ctx.out is a member and not a local variable, so without the move the whole file would be
    // copied.
    return std::move(ctx.out);
}

WebpAnimWriter::WebpAnimWriter(std::uint32_t width, std::uint32_t height, const WebpAnimOptions& options)
    : width_(width), height_(height), options_(options) {
    WebPAnimEncoderOptions enc;
    if (!WebPAnimEncoderOptionsInit(&enc)) throw Error("WebP: encoder unavailable");
    enc.anim_params.loop_count = options.loop_count;
    enc.anim_params.bgcolor = options.background;
    encoder_ = WebPAnimEncoderNew(static_cast<int>(width), static_cast<int>(height), &enc);
    if (!encoder_) throw Error("WebP: encoder unavailable");
}

WebpAnimWriter::~WebpAnimWriter() {
    if (encoder_) WebPAnimEncoderDelete(encoder_);
}

// A frame is shown until the next one starts, so start times must not go backwards. Frames at 0
// and 100 followed by finish(250) last 100 and 150 ms.
void WebpAnimWriter::add(const Rgba& frame, std::int32_t start_ms) {
    if (frame.width != width_ || frame.height != height_) throw Error("WebP: frame size differs from the canvas");
    WebPConfig config;
    if (!WebPConfigInit(&config)) throw Error("WebP: encoder unavailable");
    config.lossless = 0;
    config.quality = options_.quality;
    // A negative option leaves the value that WebPConfigInit set.
    if (options_.method >= 0) config.method = options_.method;
    if (options_.thread_level >= 0) config.thread_level = options_.thread_level;
    WebPPicture pic;
    if (!WebPPictureInit(&pic)) throw Error("WebP: encoder unavailable");
    // Must be set before the import, which then fills the ARGB buffer that the animation encoder
    // works on.
    pic.use_argb = 1;
    pic.width = static_cast<int>(width_);
    pic.height = static_cast<int>(height_);
    const bool imported = WebPPictureImportRGBA(&pic, frame.pixels.data(), static_cast<int>(width_ * 4)) != 0;
    // A failed import skips the add. The picture is freed below in both cases, before the throw.
    const bool added = imported && WebPAnimEncoderAdd(encoder_, &pic, start_ms, &config) != 0;
    WebPPictureFree(&pic);
    if (!added) throw Error("WebP: could not add a frame");
}

std::vector<std::uint8_t> WebpAnimWriter::finish(std::int32_t end_ms) {
    // The null picture marks the end: end_ms gives the last frame its length.
    if (!WebPAnimEncoderAdd(encoder_, nullptr, end_ms, nullptr)) throw Error("WebP: could not end the animation");
    WebPData data;
    WebPDataInit(&data);
    if (!WebPAnimEncoderAssemble(encoder_, &data)) throw Error("WebP: could not assemble the animation");
    // The assembled bytes belong to libwebp, so they are copied out before WebPDataClear releases
    // them.
    std::vector<std::uint8_t> out(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    return out;
}

}  // namespace ovik::media
