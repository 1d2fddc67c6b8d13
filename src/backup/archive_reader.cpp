/*
 * Opens a zip from a file or from memory and hands out entries by name, and also reads the older
 * backup form, a single JSON file. Both constructors open with libzip's consistency check and then
 * index the stored names, which the later lookups rely on. A name that is not in the index gives
 * nothing, while an entry that is there but cannot be read whole throws.
 */
#include "backup/archive_reader.hpp"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <unordered_map>

#include "core/error.hpp"
#include "core/json_strict.hpp"

namespace ovik::backup {

struct ArchiveReader::Impl {
    zip_t* zip = nullptr;
    // Entries by their bytes as stored. libzip's own lookup compares against names it has
    // turned into UTF-8, and a name without the UTF-8 flag (any name with a control character)
    // then no longer matches itself.
    std::unordered_map<std::string, zip_uint64_t> by_name;

    // Runs once after a successful open. For a repeated name, emplace keeps the first entry, so
    // lookups find that one.
    void index_names() {
        const zip_int64_t n = zip_get_num_entries(zip, 0);
        for (zip_int64_t i = 0; i < n; ++i)
            if (const char* name = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW))
                by_name.emplace(name, static_cast<zip_uint64_t>(i));
    }
    std::optional<zip_uint64_t> locate(const std::string& name) const {
        const auto it = by_name.find(name);
        if (it == by_name.end()) return std::nullopt;
        return it->second;
    }
};

bool backup_is_archive(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A stream need not set errno, so ENOENT stands in when it is zero.
    if (!in) throw Error(std::system_category().message(errno ? errno : ENOENT));
    char head[4] = {};
    in.read(head, 4);
    if (in.bad()) throw Error(std::system_category().message(errno ? errno : EIO));
    // The signature of a zip's first local entry. A file under four bytes is no archive, nor is a
    // zip without entries, which starts with another signature.
    return in.gcount() == 4 && head[0] == 'P' && head[1] == 'K' && head[2] == 3 && head[3] == 4;
}

ArchiveReader::ArchiveReader(const std::string& path) : impl_(std::make_unique<Impl>()) {
    int err = 0;
    impl_->zip = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!impl_->zip) throw Error("backup_incomplete");
    impl_->index_names();
}

// The bytes are not copied, so `data` must stay valid and unchanged for as long as the reader
// lives.
ArchiveReader::ArchiveReader(const void* data, std::size_t size) : impl_(std::make_unique<Impl>()) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(data, size, 0, &err);
    if (src) {
        impl_->zip = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
        // The archive takes over the source only when the open succeeds.
        if (!impl_->zip) zip_source_free(src);
    }
    zip_error_fini(&err);
    if (!impl_->zip) throw Error("backup_incomplete");
    impl_->index_names();
}

ArchiveReader::~ArchiveReader() {
    // Discard rather than close, since a reader has nothing to write back.
    if (impl_->zip) zip_discard(impl_->zip);
}

std::vector<std::string> ArchiveReader::names() const {
    std::vector<std::string> out;
    const zip_int64_t n = zip_get_num_entries(impl_->zip, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(impl_->zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        // An unreadable name becomes an empty string, so positions still match the archive's
        // indexes.
        out.emplace_back(name ? name : "");
    }
    return out;
}

// The size comes from the archive's own listing without unpacking anything; only read() compares
// it with the data.
std::optional<std::uint64_t> ArchiveReader::stated_size(const std::string& name) const {
    const auto index = impl_->locate(name);
    if (!index) return std::nullopt;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(impl_->zip, *index, 0, &st) != 0) return std::nullopt;
    return st.size;
}

std::optional<std::string> ArchiveReader::read(const std::string& name) const {
    const auto located = impl_->locate(name);
    if (!located) return std::nullopt;
    const zip_uint64_t index = *located;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(impl_->zip, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        throw Error(name + ": " + zip_strerror(impl_->zip));
    // Checked before the entry is opened or memory is taken.
    if (st.size > kEntryLimit) throw Error(name + " is too large");
    zip_file_t* f = zip_fopen_index(impl_->zip, index, 0);
    if (!f) throw Error(name + ": " + zip_strerror(impl_->zip));
    // The buffer grows as the bytes arrive, never past the stated size plus one: a small
    // archive that states a huge entry fails on its short data, not after taking the memory.
    const std::size_t limit = static_cast<std::size_t>(st.size) + 1;
    std::string out;
    std::size_t got = 0;
    while (got < limit) {
        if (out.size() == got) out.resize(std::min(limit, std::max<std::size_t>(got * 2, 64 * 1024)));
        const zip_int64_t n = zip_fread(f, out.data() + got, out.size() - got);
        if (n < 0) {
            const std::string text = zip_error_strerror(zip_file_get_error(f));
            zip_fclose(f);
            throw Error(name + ": " + text);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Closed before either check below, so neither throw leaves the handle open.
    const int rc = zip_fclose(f);
    if (got != st.size) throw Error(name + ": the entry does not hold the size it states");
    if (rc != 0) throw Error(name + ": " + zip_error_strerror(zip_get_error(impl_->zip)));
    out.resize(got);
    return out;
}

// Turns a parse failure into nothing, so each caller can throw its own error text.
std::optional<nlohmann::json> archive_json(std::string_view text) {
    try {
        return core::json_read_strict(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A missing manifest and one that is not valid JSON give the same error; errors thrown by read()
// pass through unchanged. The value need not be an object.
nlohmann::json ArchiveReader::manifest() const {
    auto text = read("manifest.json");
    if (!text) throw Error("backup_incomplete");
    auto value = archive_json(*text);
    if (!value) throw Error("backup_incomplete");
    return *value;
}

nlohmann::json legacy_backup_read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(std::system_category().message(errno ? errno : ENOENT));
    // A backup is a JSON object: anything else is refused at its first byte, before a large
    // file of something else is read whole.
    in >> std::ws;
    // Leading white space has been skipped. An empty file peeks as end-of-file and is refused here
    // too.
    if (in.peek() != '{') throw Error("backup_not_backup");
    std::string text{std::istreambuf_iterator<char>(in), {}};
    auto doc = archive_json(text);
    if (!doc || !doc->is_object()) throw Error("backup_not_backup");
    const auto marker = doc->find("ovik_backup");
    const auto cards = doc->find("cards");
    // Either sign is enough: an "ovik_backup" member with any value but null, or a "cards" array,
    // even an empty one. {"cards":{}} alone is refused.
    const bool is_backup = (marker != doc->end() && !marker->is_null()) || (cards != doc->end() && cards->is_array());
    if (!is_backup) throw Error("backup_not_backup");
    return std::move(*doc);
}

}  // namespace ovik::backup
