/*
 * Builds extension packages in memory: a manifest, a script and a signature over the files, packed
 * as a ZIP. The data goes from manifest_for through package_files, which signs, to package_zip,
 * which only packs. A test can therefore change the file map between the last two steps and get an
 * archive whose signature no longer matches. zip_build can also write headers that disagree with
 * the contents.
 */
#include "fakes/ext_packages.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <stdexcept>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/sha256.hpp"

namespace ovik::fakes {
namespace {

// ZIP fields are little-endian whatever the host: put32 of 0x04034B50 writes the bytes 50 4B 03
// 04, "PK" followed by 3 and 4.
void put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Negative window bits make zlib leave out its own header and checksum, as ZIP method 8 requires.
// The output is sized from deflateBound so that a single Z_FINISH call can complete, and is then
// trimmed to total_out.
std::string raw_deflate(const std::string& data) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, data.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

std::string zip_build(const std::vector<ZipEntry>& entries, ZipOptions options) {
    std::string body, central;
    for (const auto& e : entries) {
        // Empty data is stored even if deflate is asked for. The method below tests the same
        // condition and must stay in step with it.
        const std::string stored = e.deflate && !e.data.empty() ? raw_deflate(e.data) : e.data;
        const std::uint16_t method = e.deflate && !e.data.empty() ? 8 : 0;
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        // A declared size replaces only the uncompressed size, in both headers. The CRC and the
        // compressed size still describe the real data.
        const std::uint32_t size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
        // Taken before the local header is written, since the central record must point at that
        // header's first byte.
        const auto offset = static_cast<std::uint32_t>(body.size());
        put32(body, 0x04034B50);
        put16(body, 20);
        const std::uint16_t flags = e.utf8_flag ? 0x0800 : 0;
        put16(body, flags);
        put16(body, method);
        put16(body, 0);
        put16(body, 0);
        put32(body, crc);
        put32(body, static_cast<std::uint32_t>(stored.size()));
        put32(body, size);
        put16(body, static_cast<std::uint16_t>(e.name.size()));
        put16(body, 0);
        body += e.name;
        body += stored;

        put32(central, 0x02014B50);
        // The high byte 3 tells readers to take the upper half of the external attributes as a
        // Unix mode.
        put16(central, (3 << 8) | 20);  // made by Unix
        put16(central, 20);
        put16(central, flags);
        put16(central, method);
        put16(central, 0);
        put16(central, 0);
        put32(central, crc);
        put32(central, static_cast<std::uint32_t>(stored.size()));
        put32(central, size);
        put16(central, static_cast<std::uint16_t>(e.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        const bool dir = !e.name.empty() && e.name.back() == '/';
        // The symlink flag wins over a trailing slash. The octal values hold file type and
        // permissions; a regular file's 0100644 is 0x81A4, written as 0x81A40000 after the shift.
        const std::uint32_t mode = e.symlink ? 0120777 : dir ? 040755 : 0100644;
        put32(central, mode << 16);
        put32(central, offset);
        central += e.name;
    }
    std::string out = body + central;
    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    // An override changes both entry counts in the end record, while the entries themselves all
    // stay in the archive.
    const auto count = options.eocd_count.value_or(static_cast<std::uint16_t>(entries.size()));
    put16(out, count);
    put16(out, count);
    put32(out, static_cast<std::uint32_t>(central.size()));
    // The central directory starts where body ends, so body has to come first in the output.
    put32(out, static_cast<std::uint32_t>(body.size()));
    put16(out, 0);
    return out;
}

SigningKey::SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    // Has to start as null so that EVP_PKEY_keygen allocates the key; pkey_ then owns it until the
    // destructor.
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) throw std::runtime_error("keygen");
    EVP_PKEY_CTX_free(ctx);
    pkey_ = key;
}

SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

std::string SigningKey::public_raw() const {
    std::string out(32, '\0');
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(pkey_), reinterpret_cast<unsigned char*>(out.data()), &len);
    return out;
}

std::string SigningKey::public_b64url() const { return b64url(public_raw()); }

std::string SigningKey::sign(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    std::size_t len = 64;
    // Ed25519 does its own hashing, so the digest argument must be null and the message is signed
    // in one call, giving 64 bytes.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_));
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
}

std::string b64url(const std::string& bytes) { return core::base64url_encode(core::as_bytes(bytes)); }

std::string sha256_hex_of(const std::string& bytes) { return core::bytes_sha256_hex(core::as_bytes(bytes)); }

nlohmann::json manifest_for(const SigningKey& key, const std::string& id, const std::string& version,
                            const nlohmann::json& extra) {
    nlohmann::json m = {{"id", id},     {"name", "Test extension"},
                        {"version", version}, {"entry", "main.js"},
                        {"author", {{"name", "Tester"}, {"key", key.public_b64url()}}}};
    // Merges top-level keys only: an "author" in extra replaces the whole object, key included.
    m.update(extra);
    return m;
}

// The map iterates in name order, so the message does not depend on insertion order. SIGNATURE is
// skipped because it cannot cover itself.
std::string signed_message(const std::map<std::string, std::string>& files) {
    std::string msg = "qelext-signature-v1\n";
    for (const auto& [name, data] : files)
        if (name != "SIGNATURE") msg += name + "\n" + sha256_hex_of(data) + "\n";
    return msg;
}

std::string signature_text(const SigningKey& key, const std::map<std::string, std::string>& files) {
    return b64url(key.sign(signed_message(files)));
}

std::map<std::string, std::string> package_files(const SigningKey& key, const nlohmann::json& manifest,
                                                 const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> files = extra;
    // emplace keeps an existing entry, so extra can supply its own manifest.json or main.js.
    // SIGNATURE is assigned last, over the final set of files, and replaces one given in extra.
    files.emplace("manifest.json", manifest.dump());
    files.emplace("main.js", "export default function main() { return 1; }\n");
    files["SIGNATURE"] = signature_text(key, files) + "\n";
    return files;
}

std::string package_zip(const std::map<std::string, std::string>& files) {
    std::vector<ZipEntry> entries;
    for (const auto& [name, data] : files) entries.push_back({name, data});
    return zip_build(entries);
}

std::string signed_package(const SigningKey& key, const nlohmann::json& manifest,
                           const std::map<std::string, std::string>& extra) {
    return package_zip(package_files(key, manifest, extra));
}

// The explicit length 16 keeps the zero bytes inside the literal, where a plain C string would end
// at the first. The result is 24 bytes long.
std::string wav_bytes() { return std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(8, '\0'); }

}  // namespace ovik::fakes
