/*
 * Builds a zip in a libzip memory source and copies the finished bytes into a string. The entries
 * are only registered in the loop; zip_close writes the archive, so the source is read after it.
 * An extra reference, taken before the archive is opened, keeps that source alive past the close.
 */
#include "backup/archive_memory.hpp"

#include <zip.h>

#include "core/error.hpp"

namespace ovik::backup {
namespace {

// Drops this function's own reference on every way out, exceptions included.
struct SourceHold {
    zip_source_t* src = nullptr;
    ~SourceHold() {
        if (src) zip_source_free(src);
    }
};

[[noreturn]] void zip_fail(zip_error_t* err) {
    // Copied first, because zip_error_fini may free the text.
    std::string text = zip_error_strerror(err);
    zip_error_fini(err);
    throw Error(text);
}

}  // namespace

std::string archive_build_memory(const std::vector<std::pair<std::string, std::string>>& entries) {
    zip_error_t err;
    zip_error_init(&err);
    SourceHold buffer;
    buffer.src = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!buffer.src) zip_fail(&err);
    zip_source_keep(buffer.src);  // read back after zip_close
    zip_t* zip = zip_open_from_source(buffer.src, ZIP_TRUNCATE, &err);
    if (!zip) {
        zip_source_free(buffer.src);  // the reference zip_open did not take
        zip_fail(&err);
    }
    for (const auto& [name, bytes] : entries) {
        // The last argument 0 leaves the bytes with the caller: libzip reads them in zip_close, so
        // `entries` must stay unchanged until then.
        zip_source_t* s = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
        // A repeated name replaces the earlier entry instead of failing.
        const zip_int64_t index = s ? zip_file_add(zip, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
        if (index < 0) {
            // A failed add does not take the source, so it is freed here.
            if (s) zip_source_free(s);
            std::string text = zip_strerror(zip);
            zip_discard(zip);
            zip_error_fini(&err);
            throw Error(text);
        }
        // Read back at once and never kept: squeezing it only costs time both ways.
        if (zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
            std::string text = zip_strerror(zip);
            zip_discard(zip);
            zip_error_fini(&err);
            throw Error(text);
        }
    }
    if (zip_close(zip) != 0) {
        std::string text = zip_strerror(zip);
        // A failed close leaves the archive open; discarding it releases it without writing.
        zip_discard(zip);
        zip_error_fini(&err);
        throw Error(text);
    }
    std::string out;
    if (zip_source_open(buffer.src) != 0) {
        zip_error_fini(&err);
        throw Error("the archive could not be read back");
    }
    zip_source_seek(buffer.src, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(buffer.src);
    zip_source_seek(buffer.src, 0, SEEK_SET);
    if (size > 0) {
        out.resize(static_cast<std::size_t>(size));
        // A short read counts as a failure, so no cut-off archive is returned.
        if (zip_source_read(buffer.src, out.data(), static_cast<zip_uint64_t>(size)) != size) {
            zip_source_close(buffer.src);
            zip_error_fini(&err);
            throw Error("the archive could not be read back");
        }
    }
    zip_source_close(buffer.src);
    zip_error_fini(&err);
    return out;
}

}  // namespace ovik::backup
