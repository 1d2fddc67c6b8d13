/*
 * Answers page requests from a folder on disk or from the compiled-in bundle, never from both.
 * from_env() chooses the source once; serve() then cleans the path and hands it to serve_file() or
 * serve_bundled(), each with its own check that the path stays inside. The bundle map points at
 * the caller's BundleFile entries, so these must outlive the object.
 */
#include "platform/web_assets.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/ascii.hpp"

namespace fs = std::filesystem;

namespace ovik::platform {
namespace {

// Only the last extension counts, in any letter case: "APP.JS" is served as JavaScript. An unknown
// or absent one gives the generic binary type.
std::string content_type_of(const fs::path& file) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
        {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".webp", "image/webp"},
        {".ico", "image/x-icon"}, {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"},
        {".wasm", "application/wasm"}, {".mp3", "audio/mpeg"}, {".ogg", "audio/ogg"}, {".wav", "audio/wav"},
        {".mp4", "video/mp4"}, {".webm", "video/webm"}, {".txt", "text/plain; charset=utf-8"},
    };
    const std::string ext = core::ascii_lower(file.extension().string());
    for (const auto& [e, type] : types)
        if (ext == e) return std::string(type);
    return "application/octet-stream";
}

SchemeResponse text_response(int status, std::string content_type, std::string_view body) {
    SchemeResponse r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body.assign(body.begin(), body.end());
    return r;
}

SchemeResponse not_found() { return text_response(404, "text/plain; charset=utf-8", "not found"); }

}  // namespace

std::string not_installed_page() {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Qel Vevu</title></head>"
           "<body style=\"font-family:sans-serif;margin:3em\"><h1>Qel Vevu</h1>"
           "<p>The web interface is not installed.</p>"
           "<p>Set <code>QEL_WEB_DIST</code> to the folder of the built web interface and start again.</p>"
           "</body></html>";
}

WebAssets WebAssets::from_env() {
    const char* dist = std::getenv("QEL_WEB_DIST");
    if (dist == nullptr || *dist == '\0') return WebAssets(web_bundle_files());
    std::error_code ec;
    // The root must be canonical because serve_file() compares it with fully resolved paths; a
    // root still containing a link would match none of them.
    const fs::path root = fs::canonical(dist, ec);
    // A folder that was named but cannot be used does not fall back to the bundle, so the built-in
    // page shows instead.
    if (ec || !fs::is_regular_file(root / "index.html", ec)) return WebAssets(std::nullopt);
    return WebAssets(root);
}

WebAssets::WebAssets(std::optional<fs::path> root) : root_(std::move(root)) {}

WebAssets::WebAssets(std::span<const BundleFile> bundle) {
    for (const BundleFile& f : bundle) bundle_.emplace(f.path, &f);
    // Clearing the map makes installed() false, so serve() gives the built-in page rather than a
    // 404.
    if (!bundle_.count("index.html")) bundle_.clear();
}

SchemeResponse WebAssets::serve(std::string_view path) const {
    if (!installed()) return text_response(200, "text/html; charset=utf-8", not_installed_page());
    // Leading slashes must go, because joining an absolute path to the root would replace the root
    // altogether.
    std::string rel(path);
    while (rel.starts_with("/")) rel.erase(0, 1);
    if (rel.empty()) rel = "index.html";
    // File system calls stop at a NUL, so the name opened would differ from the one asked for.
    if (rel.find('\0') != std::string::npos) return not_found();
    return root_ ? serve_file(std::move(rel)) : serve_bundled(rel);
}

SchemeResponse WebAssets::serve_file(std::string rel) const {
    std::error_code ec;
    // The resolved file (links followed) must still lie inside the folder.
    const fs::path file = fs::weakly_canonical(*root_ / rel, ec);
    if (ec) return not_found();
    // The comparison goes by path component, not by character: with the root /srv/web, the file
    // /srv/web2/a differs at "web2" and is refused. The root must be used up with at least one
    // component left over, so the folder itself is refused too.
    const auto [root_end, inside] = std::mismatch(root_->begin(), root_->end(), file.begin(), file.end());
    if (root_end != root_->end() || inside == file.end()) return not_found();
    // weakly_canonical accepts paths that do not exist, so a missing file is caught here.
    if (!fs::is_regular_file(file, ec)) return not_found();
    std::ifstream in(file, std::ios::binary);
    if (!in) return not_found();
    SchemeResponse r;
    r.status = 200;
    r.content_type = content_type_of(file);
    r.body.assign(std::istreambuf_iterator<char>(in), {});
    return r;
}

SchemeResponse WebAssets::serve_bundled(const std::string& rel) const {
    // The bundle's keys are plain relative paths: anything with a dot segment names no file.
    const fs::path asked = fs::path(rel).lexically_normal();
    // Normalising changes "a/../index.html" to "index.html", which no longer equals the request
    // and is refused, although that key may exist.
    if (asked.generic_string() != rel) return not_found();
    auto it = bundle_.find(rel);
    if (it == bundle_.end()) return not_found();
    SchemeResponse r;
    r.status = 200;
    r.content_type = content_type_of(asked);
    r.body.assign(it->second->begin, it->second->end);
    return r;
}

}  // namespace ovik::platform
