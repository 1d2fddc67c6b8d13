/*
 * Holds the web files in memory and answers path lookups with the bytes and a content type. A
 * store is filled from a folder or from the built-in bundle, at_start choosing between them; get
 * then decodes the path, tries a few keys and works out the type, mostly from the content first
 * and the extension second. A path that matches nothing gets index.html, so get is empty only if
 * the store lacks that file.
 */
#include "platform/asset_store.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/utf8.hpp"

namespace ovik::platform {

namespace fs = std::filesystem;

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns %41 into 'A' (4 * 16 + 1 = 65); a % without two hex digits after it stays as it is. UTF-8
// is dealt with once at the end, since one character may span several escapes.
std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            const int hi = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
            const int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return core::utf8_lossy(out);
}

bool starts(const std::vector<std::uint8_t>& b, std::string_view sig, std::size_t at = 0) {
    if (b.size() < at + sig.size()) return false;
    for (std::size_t i = 0; i < sig.size(); ++i)
        if (b[at + i] != static_cast<std::uint8_t>(sig[i])) return false;
    return true;
}

// The match is case-sensitive and uses what follows the last dot. A path without a dot gives
// text/html, like an unknown extension.
std::string by_extension(std::string_view path) {
    const auto dot = path.rfind('.');
    const std::string ext = dot == std::string_view::npos ? "" : std::string(path.substr(dot + 1));
    if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
    if (ext == "csv") return "text/csv";
    if (ext == "html") return "text/html";
    if (ext == "ico") return "image/vnd.microsoft.icon";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "json") return "application/json";
    if (ext == "jsonld") return "application/ld+json";
    if (ext == "mp4") return "video/mp4";
    if (ext == "bin") return "application/octet-stream";
    if (ext == "rtf") return "application/rtf";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "txt") return "text/plain";
    return "text/html";
}

}  // namespace

std::string sniff_content_type(const std::vector<std::uint8_t>& b) {
    if (starts(b, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts(b, "\xff\xd8\xff")) return "image/jpeg";
    if (starts(b, "GIF87a") || starts(b, "GIF89a")) return "image/gif";
    // RIFF is a container shared with other formats, so the WEBP tag at offset 8 decides.
    if (starts(b, "RIFF") && starts(b, "WEBP", 8)) return "image/webp";
    if (starts(b, "wOFF")) return "application/font-woff";
    if (starts(b, "wOF2")) return "font/woff2";
    // The explicit length is needed: the leading NUL would otherwise end the view at once, and an
    // empty signature matches every file.
    if (starts(b, std::string_view("\0asm", 4))) return "application/wasm";
    if (starts(b, "PK\x03\x04")) return "application/zip";
    if (starts(b, "%PDF-")) return "application/pdf";
    // HTML: leading white space, then a tag the HTML sniffing rules know.
    std::size_t i = 0;
    while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f')) ++i;
    for (std::string_view tag : {"<!doctype html", "<html", "<head", "<script", "<body", "<!--", "<iframe", "<title", "<div"}) {
        if (b.size() < i + tag.size()) continue;
        bool same = true;
        // Only the file's bytes are lowered, so the tags in the list must be written in lower
        // case.
        for (std::size_t k = 0; k < tag.size() && same; ++k)
            same = std::tolower(b[i + k]) == static_cast<unsigned char>(tag[k]);
        if (same) return "text/html";
    }
    return "";
}

AssetStore AssetStore::from_folder(const std::string& folder) {
    AssetStore store;
    std::error_code ec;
    // Stops at the first iteration error and keeps what was read until then. Keys are passed as
    // paths relative to the folder, with forward slashes.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        store.put(fs::relative(it->path(), folder, ec).generic_string(), std::move(bytes));
    }
    return store;
}

AssetStore AssetStore::from_files(std::span<const BundleFile> files) {
    AssetStore store;
    for (const BundleFile& f : files) store.put(std::string(f.path), std::vector<std::uint8_t>(f.begin, f.end));
    return store;
}

AssetStore AssetStore::at_start() {
    const char* dir = std::getenv("QEL_WEB_DIST");
    std::error_code ec;
    // An unset, empty or non-directory value falls back to the bundle.
    if (dir != nullptr && *dir != '\0' && fs::is_directory(dir, ec)) return from_folder(dir);
    return from_files(web_bundle_files());
}

std::optional<Asset> AssetStore::get(std::string_view path) const {
    const std::string_view asked = path;
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string key = percent_decoded(path);
    if (key.empty()) key = "index.html";
    else if (key.front() == '/') key.erase(0, 1);
    const std::vector<std::uint8_t>* found = nullptr;
    // Tried in order: "about" looks for about, about.html, about/index.html and then index.html.
    for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("index.html")}) {
        auto it = files_.find(candidate);
        if (it != files_.end()) {
            found = &it->second;
            break;
        }
    }
    if (found == nullptr) return std::nullopt;
    // An SVG can open with a comment, which the sniffing would call text/html, so its extension
    // decides. Otherwise content goes first: an HTML index.html served for an unknown .js path is
    // still typed as HTML.
    std::string type = asked.ends_with(".svg") ? "" : sniff_content_type(*found);
    if (type.empty() || type == "text/plain") type = by_extension(asked);
    return Asset{found, std::move(type)};
}

}  // namespace ovik::platform
