/*
 * Checks a zip archive held in memory and returns its files, manifest, author key and hash, or
 * throws at the first rule broken. The container is checked first, then each entry's name, type
 * and size as it is unpacked, then the manifest, the kinds of file, and last the signature over
 * everything unpacked. Later steps rely on earlier ones: the manifest is checked against the
 * loaded files, and the signature is checked with the key the manifest carries. Because `fail`
 * leaves by exception, libzip handles are held in small owners that release them on every way out.
 */
#include "extensions/package.hpp"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <set>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "extensions/ed25519.hpp"
#include "extensions/ext_error.hpp"

namespace ovik::extensions {
namespace {

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    // The caller must make sure that four bytes exist at `at`. The top byte is widened to unsigned
    // first, since as an int a value of 0x80 or more would be shifted into the sign bit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The end-of-central-directory record: scanned for backwards from 22 bytes before the end,
// over at most the last 65,557 bytes. Its offset, or nothing.
std::optional<std::size_t> find_eocd(std::span<const std::uint8_t> b) {
    if (b.size() < 22) return std::nullopt;
    // 65,557 is the 22-byte fixed record plus the longest comment a 16-bit length can state,
    // 65,535.
    const std::size_t lowest = b.size() > 65557 ? b.size() - 65557 : 0;
    for (std::size_t at = b.size() - 22;; --at) {
        if (b[at] == 0x50 && b[at + 1] == 0x4B && b[at + 2] == 0x05 && b[at + 3] == 0x06) return at;
        // Tested before the decrement, so `at` cannot wrap below zero when `lowest` is 0.
        if (at == lowest) return std::nullopt;
    }
}

// The entries the central directory really holds, walked record by record from the offset
// and over the size the record states; nothing when the walk leaves the archive.
std::optional<std::size_t> central_directory_count(std::span<const std::uint8_t> b, std::size_t eocd) {
    const std::size_t size = le32(b, eocd + 12);
    const std::size_t offset = le32(b, eocd + 16);
    // Written as a subtraction so that a huge size cannot overflow the sum; the directory must end
    // at or before the end record.
    if (offset > eocd || size > eocd - offset) return std::nullopt;
    std::size_t at = offset, count = 0;
    while (at < offset + size) {
        if (at + 46 > offset + size || le32(b, at) != 0x02014B50) return std::nullopt;
        // A record is 46 fixed bytes followed by the name, extra field and comment, whose lengths
        // sit at 28, 30 and 32. With lengths 8, 0 and 0 the next record starts 54 bytes on. A step
        // past the stated end leaves the loop and fails the equality below.
        at += 46 + le16(b, at + 28) + le16(b, at + 30) + le16(b, at + 32);
        ++count;
    }
    return at == offset + size ? std::optional(count) : std::nullopt;
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Discards rather than closes, as the archive is only read and there is nothing to write back.
struct ZipArchive {
    zip_t* za = nullptr;
    ~ZipArchive() {
        if (za) zip_discard(za);
    }
};

struct ZipFile {
    zip_file_t* f = nullptr;
    ~ZipFile() {
        if (f) zip_fclose(f);
    }
};

// Names exempt from the suffix rules. The manifest's entry is here so that the one permitted
// script is not refused as an extra one.
bool skipped_by_kind(const std::string& name, const Manifest& m) {
    static const std::set<std::string> fixed{"SIGNATURE", "manifest.json", "LICENSE", "README.md", "LICENSE.md",
                                             "LICENSE.txt"};
    return fixed.count(name) || name == m.entry;
}

}  // namespace

void audio_file_check(std::string_view name, std::span<const std::uint8_t> c) {
    const std::string suffix = file_suffix(name);
    auto starts = [&](std::string_view prefix, std::size_t at = 0) {
        return c.size() >= at + prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), c.begin() + static_cast<std::ptrdiff_t>(at),
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    };
    bool ok = false;
    if (c.size() <= kSoundMaxBytes) {
        // Only the leading bytes are compared; the sound is not decoded. An mp3 starts with an ID3
        // tag or with a frame sync of eleven set bits: 0xFF, then a byte of at least 0xE0.
        if (suffix == "wav") ok = c.size() >= 12 && starts("RIFF") && starts("WAVE", 8);
        else if (suffix == "ogg") ok = starts("OggS");
        else if (suffix == "mp3") ok = starts("ID3") || (c.size() >= 2 && c[0] == 0xFF && c[1] >= 0xE0);
    }
    if (!ok) fail("bad_audio", name);
}

std::string signature_message(const std::map<std::string, Bytes>& files) {
    std::string out = "qelext-signature-v1\n";
    // The map's name order makes the message independent of the order of entries in the zip.
    // SIGNATURE is left out because it cannot cover itself.
    for (const auto& [name, content] : files) {
        if (name == "SIGNATURE") continue;
        out += name;
        out += '\n';
        out += core::bytes_sha256_hex(content);
        out += '\n';
    }
    return out;
}

ValidatedPackage package_validate(std::span<const std::uint8_t> archive) {
    if (archive.size() > kPackageMaxBytes) fail("too_large");
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer: the source only borrows `archive`, which must
    // outlive the open handle.
    zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    zip_error_fini(&error);
    if (!src) fail("not_zip");
    ZipArchive zip;
    zip_error_init(&error);
    zip.za = zip_open_from_source(src, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (!zip.za) {
        // libzip takes over the source only when the open succeeds, so here it must be freed by
        // hand before `fail` throws.
        zip_source_free(src);
        // The reader refuses a directory whose record count disagrees with its records; that
        // is the count rule's refusal, not a broken archive.
        const auto eocd = find_eocd(archive);
        const auto walked = eocd ? central_directory_count(archive, *eocd) : std::nullopt;
        // If the end record states 3 entries and the walk finds 2, the refusal is duplicate_file;
        // if the walk finds 65, it is too_many_files.
        if (walked && *walked != le16(archive, *eocd + 10))
            fail(*walked > kPackageMaxEntries ? "too_many_files" : "duplicate_file");
        fail("not_zip");
    }
    const zip_int64_t n = zip_get_num_entries(zip.za, 0);
    if (n < 0) fail("not_zip");
    if (static_cast<std::size_t>(n) > kPackageMaxEntries) fail("too_many_files");
    const auto eocd = find_eocd(archive);
    // The record's count, the reader's and the records really present must agree: an entry
    // the reader does not list would otherwise ride along unseen.
    if (!eocd || le16(archive, *eocd + 10) != n || central_directory_count(archive, *eocd) != std::size_t(n))
        fail("duplicate_file");

    ValidatedPackage pkg;
    std::set<std::string> lowered;
    std::size_t total = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        // The raw flag returns the name bytes as stored, without conversion, so the UTF-8 check
        // below judges what the archive really holds.
        if (zip_stat_index(zip.za, index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) fail("not_zip");
        const std::string name = st.name;
        if (!core::valid_utf8(name)) fail("bad_name");
        // A directory entry must have a valid path once its slash is removed, and is then skipped,
        // so it never appears in `files`.
        if (!name.empty() && name.back() == '/') {
            if (valid_package_path(std::string_view(name).substr(0, name.size() - 1))) continue;
            fail("bad_name", name);
        }
        if (!valid_package_path(name)) fail("bad_name", name);
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(zip.za, index, 0, &opsys, &attributes) != 0) fail("not_zip");
        // The upper 16 bits hold the Unix mode, and type 0xA000 in it is a symbolic link. Mode
        // 0xA1FF, for example, is refused.
        if (((attributes >> 16) & 0xF000) == 0xA000) fail("bad_name", name);
        // Cannot underflow, because the loop ends with a refusal as soon as `total` passes the
        // limit.
        const std::size_t budget = kPackageMaxBytes - total;
        if (!(st.valid & ZIP_STAT_SIZE) || st.size > budget) fail("too_large");
        ZipFile file;
        file.f = zip_fopen_index(zip.za, index, 0);
        if (!file.f) fail("not_zip");
        // The declared size is not trusted: reading stops one byte past the budget.
        Bytes content;
        std::uint8_t buf[16384];
        while (true) {
            // With a budget of 100, an entry that unpacks to more is read to 101 bytes and no
            // further; that extra byte pushes `total` over the limit and gives too_large.
            const std::size_t want = std::min(sizeof buf, budget + 1 - content.size());
            if (want == 0) break;
            const zip_int64_t got = zip_fread(file.f, buf, want);
            if (got < 0) fail("not_zip");
            if (got == 0) break;
            content.insert(content.end(), buf, buf + got);
        }
        total += content.size();
        if (total > kPackageMaxBytes) fail("too_large");
        // Within the budget, an entry must hold exactly what its headers declare.
        if (content.size() != st.size) fail("not_zip");
        // Names that differ only in ASCII case count as duplicates, so Main.js and main.js cannot
        // both be present. Exact repeats are caught here too, which means the emplace below always
        // inserts.
        if (!lowered.insert(lower_ascii(name)).second) fail("duplicate_file", name);
        pkg.files.emplace(name, std::move(content));
    }

    const auto manifest_file = pkg.files.find("manifest.json");
    if (manifest_file == pkg.files.end()) fail("no_manifest");
    pkg.manifest = manifest_validate(as_text(manifest_file->second),
                                     [&](const std::string& name) { return pkg.files.count(name) > 0; });
    for (const auto& [name, content] : pkg.files) {
        if (skipped_by_kind(name, pkg.manifest)) continue;
        const std::string suffix = file_suffix(name);
        if (suffix == "wav" || suffix == "ogg" || suffix == "mp3") {
            audio_file_check(name, content);
            continue;
        }
        // Images and JSON are accepted by suffix alone; only sounds have their content checked.
        if (suffix == "png" || suffix == "jpg" || suffix == "webp" || suffix == "jpeg" || suffix == "json") continue;
        if (suffix == "js" || suffix == "mjs") fail("extra_script", name);
        fail("unexpected_file", name);
    }
    if (!core::valid_utf8(as_text(pkg.files.at(pkg.manifest.entry)))) fail("bad_entry");
    const auto key = author_key_decode(pkg.manifest.author.key);
    if (!key) fail("bad_key");
    pkg.author_key = *key;
    const auto signature = pkg.files.find("SIGNATURE");
    if (signature == pkg.files.end()) fail("unsigned");
    const std::string_view sig_text = as_text(signature->second);
    if (!core::valid_utf8(sig_text)) fail("bad_signature");
    const auto sig = core::base64url_decode(core::trim_unicode_space(sig_text));
    // The signature covers names and unpacked contents, not the zip bytes. Repacking the same
    // files with other compression keeps it valid but changes `sha256`, which is taken over the
    // archive as received.
    const std::string message = signature_message(pkg.files);
    if (!sig || !ed25519_verify(pkg.author_key, *sig, core::as_bytes(message))) fail("bad_signature");
    pkg.sha256 = core::bytes_sha256_hex(archive);
    return pkg;
}

}  // namespace ovik::extensions
