// The interface as phones load it: paths to bundle files, cache rules, compression and its
// cache, the fallback and the fixed files.
#include <gtest/gtest.h>

#include <fstream>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "media/decode.hpp"
#include "remote/serving/gzip_body.hpp"
#include "remote/serving/static_ui.hpp"

namespace ovik::test {

// The fixture bundle, compiled in by the build's own generator.
std::span<const platform::BundleFile> fixture_bundle_files();

namespace {

// Copies by the string's length, so zero bytes inside it survive.
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Gives the first header with that exact name, or "-" when there is none, which keeps a missing
// header apart from an empty one.
std::string header(const remote::HttpReply& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return "-";
}

// Serves a small in-memory bundle through the fallback route. The two stylesheets are 16384 and
// 16383 bytes long, one on each side of the size at which text gets compressed.
class RemoteStaticUi : public ::testing::Test {
protected:
    RemoteStaticUi() {
        store.put("index.html", bytes("<!doctype html><title>ui</title>"));
        store.put("assets/app-1a.js", bytes("console.log(1)"));
        store.put("assets/big-2b.css", bytes(std::string(16384, 'a')));
        store.put("assets/small-3c.css", bytes(std::string(16383, 'a')));
        // The explicit length of 16 is needed because the literal holds zero bytes; without it the
        // string would end after the fifth byte.
        store.put("mascot.webp", bytes(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)));
        store.put("about.html", bytes("plain words"));
    }
    ~RemoteStaticUi() override { rt.shutdown(); }
    // A null store means the fixture's own. The call blocks until the coroutine is done, so a
    // store local to the test outlives the route's use of the pointer.
    remote::HttpReply get(const std::string& path, const std::string& accept = "", const platform::AssetStore* s = nullptr) {
        core::HttpRequest r;
        r.method = "GET";
        r.path = path;
        if (!accept.empty()) r.headers.emplace_back("accept-encoding", accept);
        return boost::asio::co_spawn(rt.io_executor(), remote::remote_ui_fallback(rt, s ? s : &store, std::move(r)),
                                     boost::asio::use_future)
            .get();
    }
    core::Runtime rt{core::RuntimeOptions{1, 1}};
    platform::AssetStore store;
};

// A leading /app is dropped before the lookup, so /app/assets/app-1a.js finds the same file as
// /assets/app-1a.js. Paths that match no file get the page, so the interface can do its own
// routing.
TEST_F(RemoteStaticUi, PathsAndCacheRules) {
    struct Case {
        std::string path;
        std::string body_start;
        std::string type;
        std::string cache;
    };
    const std::string year = "public, max-age=31536000, immutable";
    // The near misses matter here: /api, /apifoo and /apple-touch-icon.png only resemble the /api/
    // and /app/ prefixes and must still get the page. /about gets the page too, although
    // about.html exists and is served under its full name.
    const Case cases[] = {
        {"/", "<!doctype", "text/html", "no-store"},
        {"/app", "<!doctype", "text/html", "no-store"},
        {"/app/", "<!doctype", "text/html", "no-store"},
        {"/vode/42", "<!doctype", "text/html", "no-store"},
        {"/api", "<!doctype", "text/html", "no-store"},
        {"/apifoo", "<!doctype", "text/html", "no-store"},
        {"/apple-touch-icon.png", "<!doctype", "text/html", "no-store"},
        {"/assets/app-1a.js", "console", "text/javascript", year},
        {"/app/assets/app-1a.js", "console", "text/javascript", year},
        {"/assets/", "<!doctype", "text/html", year},
        {"/assets/gone-9z.js", "<!doctype", "text/html", year},
        {"/mascot.webp", "RIFF", "image/webp", "no-store"},
        {"/about", "<!doctype", "text/html", "no-store"},
        {"/about.html", "plain", "text/html", "no-store"},
    };
    for (const auto& c : cases) {
        const auto r = get(c.path);
        EXPECT_EQ(r.status, 200u) << c.path;
        EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.path;
        EXPECT_EQ(header(r, "content-type"), c.type) << c.path;
        EXPECT_EQ(header(r, "cache-control"), c.cache) << c.path;
    }
    // Pictures are not compressed, so their reply does not depend on Accept-Encoding and carries
    // no Vary.
    EXPECT_EQ(header(get("/mascot.webp", "gzip"), "vary"), "-");
    // Below /api/ an unknown path must not fall back to the page, or a caller expecting JSON would
    // receive HTML with status 200.
    const auto api = get("/api/nothing");
    EXPECT_EQ(api.status, 404u);
    EXPECT_TRUE(api.body.empty());
    EXPECT_EQ(header(api, "cache-control"), "no-store, private");
}

TEST_F(RemoteStaticUi, LargeTextIsGzippedAndHashedFilesOnce) {
    const auto small = get("/assets/small-3c.css", "gzip;q=0");
    EXPECT_EQ(header(small, "content-encoding"), "-");
    // Vary is sent even though this file is one byte too short to be compressed.
    EXPECT_EQ(header(small, "vary"), "Accept-Encoding");
    const auto big = get("/assets/big-2b.css", "gzip;q=0");
    EXPECT_EQ(header(big, "content-encoding"), "gzip");
    // The cap of 1 MiB is far above the 16384 bytes expected, so it cannot cut the result short.
    EXPECT_EQ(remote::gunzip_capped(big.body, 1 << 20), std::string(16384, 'a'));
    // Served from the cache afterwards, even once the bundle has changed.
    store.put("assets/big-2b.css", bytes(std::string(16384, 'b')));
    EXPECT_EQ(get("/assets/big-2b.css", "gzip").body, big.body);
    // With a control byte in the header value the reply is the plain file, read from the store, so
    // it shows the new content while the line above still gets the compressed old one.
    EXPECT_EQ(get("/assets/big-2b.css", "gzip\x01").body, std::string(16384, 'b'));
}

TEST_F(RemoteStaticUi, WithoutABundleTheInterfaceSays404) {
    platform::AssetStore none;
    const auto r = get("/", "", &none);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body.size(), 104u);
    EXPECT_TRUE(r.body.starts_with("No app UI to serve."));
    EXPECT_EQ(header(r, "content-type"), "text/plain; charset=utf-8");
}

// The pictures are decoded rather than compared by bytes, which checks that they are readable and
// have the promised size. An unknown path yields an empty result, leaving the caller to go on.
TEST(RemoteFixedFiles, ManifestAndPictures) {
    const auto manifest = remote::fixed_file("/manifest.webmanifest");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->body.size(), 306u);
    EXPECT_EQ(nlohmann::json::parse(manifest->body)["icons"][0]["sizes"], "1024x1024");
    EXPECT_EQ(header(*manifest, "cache-control"), "private, max-age=3600");
    struct Case {
        std::string path;
        std::uint32_t w, h;
    };
    for (const Case& c : {Case{"/icon.png", 1024, 1024}, Case{"/icon-64.png", 64, 64}, Case{"/logo.webp", 400, 417},
                          Case{"/placeholder.webp", 600, 900}}) {
        const auto r = remote::fixed_file(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(header(*r, "cache-control"), "public, max-age=604800, immutable");
        // The view borrows the reply's body, so the reply has to stay alive while the picture is
        // decoded.
        const auto img = media::decode_still(media::ByteView(reinterpret_cast<const std::uint8_t*>(r->body.data()), r->body.size()));
        EXPECT_EQ(img.width, c.w) << c.path;
        EXPECT_EQ(img.height, c.h) << c.path;
    }
    EXPECT_FALSE(remote::fixed_file("/other.png"));
}

// The store by itself decodes percent escapes, does without a leading slash, and tries more names
// than the exact one: /docs finds docs.html and guide/ finds guide/index.html. If nothing fits,
// index.html answers, as for /missing.js.
TEST(RemoteAssetStore, LookupFallbacksAndTypes) {
    platform::AssetStore s;
    s.put("index.html", bytes("<html>"));
    s.put("a b.txt", bytes("words"));
    s.put("docs.html", bytes("<!DOCTYPE html>"));
    s.put("guide/index.html", bytes("x"));
    s.put("pic.svg", bytes("<svg/>"));
    s.put("data.json", bytes("{}"));
    struct Case {
        std::string path, body, type;
    };
    const Case cases[] = {
        {"", "<html>", "text/html"},          {"/a%20b.txt", "words", "text/plain"}, {"/docs", "<!DOCTYPE html>", "text/html"},
        {"guide/", "x", "text/html"},         {"/pic.svg", "<svg/>", "image/svg+xml"}, {"/data.json", "{}", "application/json"},
        {"/missing.js", "<html>", "text/html"},
    };
    for (const auto& c : cases) {
        const auto a = s.get(c.path);
        ASSERT_TRUE(a) << c.path;
        EXPECT_EQ(std::string(a->bytes->begin(), a->bytes->end()), c.body) << c.path;
        EXPECT_EQ(a->content_type, c.type) << c.path;
    }
    // With no index.html to fall back on, even the root finds nothing.
    EXPECT_FALSE(platform::AssetStore{}.get("/"));
}

}  // namespace
TEST(RemoteAssetStore, ACompiledInBundleHoldsEachFileByteForByte) {
    const auto files = fixture_bundle_files();
    std::vector<std::string> paths;
    for (const auto& f : files) paths.emplace_back(f.path);
    // The generator's list is compared in order, so the paths must come out sorted and with no
    // leading slash.
    EXPECT_EQ(paths, (std::vector<std::string>{"assets/app-5f3a9c.js", "index.html"}));
    const auto store = platform::AssetStore::from_files(files);
    for (const std::string path : {"index.html", "assets/app-5f3a9c.js"}) {
        // Binary mode keeps line endings as they are on disk; translating them would break the
        // comparison on Windows.
        std::ifstream in(std::string(OVIK_FIXTURES_DIR) + "/remote_web/" + path, std::ios::binary);
        const std::vector<std::uint8_t> want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto a = store.get("/" + path);
        ASSERT_TRUE(a) << path;
        EXPECT_EQ(*a->bytes, want) << path;
    }
    EXPECT_EQ(store.get("/chats/1")->content_type, "text/html");  // the page's own routes
}

}  // namespace ovik::test
