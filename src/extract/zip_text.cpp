/*
 * Opens a zip archive over a private copy of its bytes with libzip and inflates named entries into
 * strings. The copy, the archive handle and the running inflate total live together in the object,
 * and entry_text adds to that total on each successful read.
 */
#include "extract/zip_text.hpp"

#include <zip.h>

#include <algorithm>

#include "core/error.hpp"
#include "core/utf8.hpp"

namespace ovik::extract {

ZipText::ZipText(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer's ownership with bytes_, which must stay unchanged while the archive
    // is open.
    zip_source_t* source = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error);
    if (source != nullptr) {
        archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
        // A successful open takes over the source; after a failed one it is still ours to free.
        if (archive_ == nullptr) zip_source_free(source);
    }
    if (archive_ == nullptr) {
        // Copied before zip_error_fini, which may release the string.
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw Error(text);
    }
    zip_error_fini(&error);
}

ZipText::~ZipText() {
    if (archive_ != nullptr) zip_discard(archive_);
}

std::vector<std::string> ZipText::names() const {
    std::vector<std::string> out;
    const zip_int64_t n = zip_get_num_entries(archive_, 0);
    for (zip_int64_t i = 0; i < n; ++i)
        if (const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), 0)) out.emplace_back(name);
    return out;
}

std::string ZipText::entry_text(const std::string& name) {
    zip_file_t* file = zip_fopen(archive_, name.c_str(), 0);
    if (file == nullptr) throw Error(name + " not found in archive");
    std::string text;
    // The smaller of the entry limit and what is left of the budget: with 230 MiB inflated, 26 MiB
    // remain. Once the budget is spent the limit is 0 and an existing entry yields an empty
    // string.
    const std::uint64_t limit = std::min(kEntryReadLimit, kArchiveInflateLimit - std::min(inflated_, kArchiveInflateLimit));
    char buf[1 << 16];
    while (text.size() < limit) {
        const auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(sizeof buf, limit - text.size()));
        const zip_int64_t n = zip_fread(file, buf, want);
        if (n < 0) {
            std::string why = zip_error_strerror(zip_file_get_error(file));
            zip_fclose(file);
            throw Error(why);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    zip_fclose(file);
    inflated_ += text.size();
    if (!core::valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    return text;
}

}  // namespace ovik::extract
