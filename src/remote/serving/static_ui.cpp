/*
 * Answers a phone's page loads, either with files from the asset store or with pictures drawn in
 * code. remote_ui_fallback turns away "/api/" paths and passes the rest to remote_static_ui, which
 * maps the path to a bundle file, picks the cache header and gzips text where the client accepts
 * it. Gzipped results for paths under "assets/" are kept in one mutex-guarded map shared by all
 * requests. fixed_file stands apart: it needs neither store nor runtime and builds its pictures
 * once, on first use.
 */
#include "remote/serving/static_ui.hpp"

#include <cmath>

#include "media/encode.hpp"
#include "media/placeholder.hpp"
#include "remote/serving/gzip_body.hpp"

namespace ovik::remote {

namespace {

const std::string kNoUi =
    "No app UI to serve. A development build must build its web bundle first; otherwise use a release build.\n";

// The gzipped hashed files, by relative path, for the life of the process.
struct GzipCache {
    // Guards files. It is held for one lookup or one store and released before any co_await, so no
    // request waits on another's compression.
    std::mutex mu;
    std::map<std::string, std::string> files;
};
GzipCache& gzip_cache() {
    static GzipCache cache;
    return cache;
}

// Our own artwork: a round badge in the interface's colours on a transparent ground.
media::Rgba badge(std::uint32_t w, std::uint32_t h) {
    // The product is widened to size_t before multiplying. The buffer starts as zeros, so a pixel
    // the loop skips stays fully transparent.
    media::Rgba img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    // The radius is 45% of the shorter side: 180 pixels for the 400 by 417 logo, which leaves a
    // margin all round.
    const double cx = w / 2.0, cy = h / 2.0, r = std::min(w, h) * 0.45;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // Distance from the pixel's centre, hence the 0.5, as a fraction of the radius: 0 in
            // the middle, 1 on the rim.
            const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy) / r;
            std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
            if (d > 1.0) continue;
            const double t = static_cast<double>(y) / h;
            p[0] = static_cast<std::uint8_t>(0x9a - 0x40 * t);
            p[1] = static_cast<std::uint8_t>(0x6c - 0x30 * t);
            p[2] = static_cast<std::uint8_t>(0xe8 - 0x30 * t);
            // The outer 3% fades out to soften the edge: at d = 0.985 alpha is 255 × 0.015 / 0.03
            // = 127.
            p[3] = d > 0.97 ? static_cast<std::uint8_t>(255 * (1.0 - d) / 0.03) : 255;
            if (d < 0.35) p[0] = p[1] = p[2] = 0x16;
        }
    return img;
}

// A still picture made with the animation writer by adding a single frame.
std::string webp_still(const media::Rgba& img) {
    media::WebpAnimWriter w(img.width, img.height, {});
    w.add(img, 0);
    const auto bytes = w.finish(100);
    return std::string(bytes.begin(), bytes.end());
}

// The first call builds all four pictures, whichever path it asks for; later calls return the same
// strings. A path not listed gets the placeholder, so fixed_file must check the path first.
const std::string& picture(const std::string& path) {
    static const std::string icon = [] { auto b = media::encode_png(badge(1024, 1024)); return std::string(b.begin(), b.end()); }();
    static const std::string icon64 = [] { auto b = media::encode_png(badge(64, 64)); return std::string(b.begin(), b.end()); }();
    static const std::string logo = webp_still(badge(400, 417));
    static const std::string placeholder = [] {
        const auto& b = media::placeholder_picture();
        return std::string(b.begin(), b.end());
    }();
    if (path == "/icon.png") return icon;
    if (path == "/icon-64.png") return icon64;
    if (path == "/logo.webp") return logo;
    return placeholder;
}

HttpReply typed(const std::string& type, const std::string& cache, std::string body) {
    HttpReply r;
    r.headers = {{"content-type", type}, {"cache-control", cache}};
    r.body = std::move(body);
    return r;
}

}  // namespace

const std::string& web_manifest() {
    // The icon's src and sizes must agree with the path fixed_file answers and the 1024-pixel
    // badge drawn in picture().
    static const std::string text =
        "{\n"
        "  \"name\": \"Qel Vevu\",\n"
        "  \"short_name\": \"Qel Vevu\",\n"
        "  \"start_url\": \"/\",\n"
        "  \"scope\": \"/\",\n"
        "  \"display\": \"standalone\",\n"
        "  \"orientation\": \"any\",\n"
        "  \"background_color\": \"#16131c\",\n"
        "  \"theme_color\": \"#16131c\",\n"
        "  \"icons\": [\n"
        "    { \"src\": \"/icon.png\", \"sizes\": \"1024x1024\", \"type\": \"image/png\", \"purpose\": \"any\" }\n"
        "  ]\n"
        "}";
    return text;
}

// Paths must match exactly. The manifest may be kept for an hour and only by the client itself,
// the pictures for seven days by any cache.
std::optional<HttpReply> fixed_file(const std::string& path) {
    if (path == "/manifest.webmanifest") return typed("application/manifest+json", "private, max-age=3600", web_manifest());
    if (path == "/icon.png" || path == "/icon-64.png")
        return typed("image/png", "public, max-age=604800, immutable", picture(path));
    if (path == "/logo.webp" || path == "/placeholder.webp")
        return typed("image/webp", "public, max-age=604800, immutable", picture(path));
    return std::nullopt;
}

bool is_compressible(const std::string& t) {
    if (t.size() >= 5 && t.starts_with("text/")) return true;
    // Found anywhere in the type, so "image/svg+xml" and "application/manifest+json" count while
    // "image/png" does not.
    for (const char* s : {"javascript", "json", "svg", "wasm", "xml"})
        if (t.find(s) != std::string::npos) return true;
    return false;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<HttpReply> remote_static_ui(core::Runtime& rt, const platform::AssetStore* store, HttpRequest req) {
    std::string path = req.path.empty() ? "/" : req.path;
    // "/app/assets/x.js" becomes "/assets/x.js", while "/apple" is left alone because the prefix
    // must end at a slash or at the end of the path.
    if (path == "/app" || path.starts_with("/app/")) path.erase(0, 4);
    std::size_t lead = 0;
    while (lead < path.size() && path[lead] == '/') ++lead;
    const std::string rel = path.substr(lead);
    const auto slash = rel.rfind('/');
    const std::string last = slash == std::string::npos ? rel : rel.substr(slash + 1);
    // A last segment without a dot is taken for a page of the interface, not a file: "chat/12"
    // gets index.html, "assets/x.js" gets itself.
    const std::string asked = rel.empty() || last.find('.') == std::string::npos ? "index.html" : rel;
    const auto asset = store ? store->get(asked) : std::nullopt;
    if (!asset) {
        HttpReply r = plain_reply(404, kNoUi);
        for (const auto& [n, v] : no_store_headers()) set_header(r, n, v);
        co_return r;
    }
    const bool hashed = rel.starts_with("assets/");
    HttpReply reply = typed(asset->content_type, hashed ? "public, max-age=31536000, immutable" : "no-store", {});
    std::string bytes(asset->bytes->begin(), asset->bytes->end());
    if (!is_compressible(asset->content_type)) {
        reply.body = std::move(bytes);
        co_return reply;
    }
    // Only gzipped bytes are cached, so a client that does not accept gzip skips the lookup and
    // gets a fresh copy below.
    if (hashed && accepts_gzip(req)) {
        std::lock_guard lock(gzip_cache().mu);
        if (auto it = gzip_cache().files.find(rel); it != gzip_cache().files.end()) {
            reply.body = it->second;
            reply.headers.emplace_back("content-encoding", "gzip");
            reply.headers.emplace_back("vary", "Accept-Encoding");
            co_return reply;
        }
    }
    std::pair<std::string, bool> packed;
    try {
        auto task = gzip_if_accepted(rt, std::move(bytes), accepts_gzip(req));
        packed = co_await std::move(task);
    } catch (const std::exception&) {
        HttpReply failed;
        failed.status = 500;
        co_return failed;
    }
    if (packed.second) {
        // Two requests may both miss and both compress the same file; the later one simply stores
        // its result over the first.
        if (hashed) {
            std::lock_guard lock(gzip_cache().mu);
            gzip_cache().files[rel] = packed.first;
        }
        reply.headers.emplace_back("content-encoding", "gzip");
    }
    // Sent with the uncompressed body too, so that a cache keeps the two forms apart.
    reply.headers.emplace_back("vary", "Accept-Encoding");
    reply.body = std::move(packed.first);
    co_return reply;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<HttpReply> remote_ui_fallback(core::Runtime& rt, const platform::AssetStore* store, HttpRequest req) {
    // "/api" without the closing slash does not match and gets the interface.
    if (req.path.size() >= 5 && req.path.starts_with("/api/")) co_return empty_reply(404);
    auto task = remote_static_ui(rt, store, std::move(req));
    co_return co_await std::move(task);
}

}  // namespace ovik::remote
