// What the web views may load and what the guard logs, and which files the page folder serves.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/nav_guard.hpp"
#include "platform/web_assets.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;

TEST(PageGuard, OnlyTheApplicationsPagesAreLoadedAndTheLogShowsOnlyAnOrigin) {
    struct Case {
        std::string url;
        bool allowed;
        bool outside;
        std::string origin;
    } cases[] = {
        {"qel-app://localhost/index.html?popout=settings", true, false, "qel-app://localhost"},
        {"about:blank", true, false, "null"},
        {"about:srcdoc", true, false, "null"},
        {"qel-app://evil/index.html", false, false, "qel-app://evil"},
        {"qel-app://localhost:8080/index.html", false, false, "qel-app://localhost:8080"},
        {"https://Example.org/path?q=secret#frag", false, true, "https://example.org"},
        {"https://example.org:443/x", false, true, "https://example.org"},
        {"http://localhost:5173/", false, true, "http://localhost:5173"},
        {"mailto:someone@example.org", false, true, "null"},
        {"file:///etc/passwd", false, false, "null"},
        {"data:text/html,<b>x</b>", false, false, "null"},
        {"javascript:alert(1)", false, false, "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::navigation_allowed(c.url), c.allowed) << c.url;
        EXPECT_EQ(platform::opens_outside(c.url), c.outside) << c.url;
        EXPECT_EQ(platform::navigation_origin(c.url), c.origin) << c.url;
    }
}

TEST(PageGuard, ThePageFolderServesItsOwnFilesOnly) {
    test::TempFolder dir;
    // The served root is one level below the temporary folder, so secret.txt lies beside it, where
    // "/../secret.txt" would reach it.
    const std::filesystem::path root = dir / "dist";
    std::filesystem::create_directories(root / "assets");
    test::write_file((root / "index.html").string(), "<p>app</p>");
    test::write_file((root / "assets" / "app.js").string(), "1");
    test::write_file(dir / "secret.txt", "s");
    // The link's own name is inside the root and holds no "..", so a check of the path's text
    // alone would serve it; the 404 expected below needs the link's target to be looked at.
    std::filesystem::create_symlink(dir / "secret.txt", root / "leak.txt");
    const platform::WebAssets assets(std::filesystem::canonical(root));
    struct Case {
        std::string path;
        int status;
        std::string type;
    } cases[] = {
        {"/index.html", 200, "text/html; charset=utf-8"},
        {"/", 200, "text/html; charset=utf-8"},
        {"/assets/app.js", 200, "text/javascript; charset=utf-8"},
        {"/../secret.txt", 404, ""},
        {"/assets/../../secret.txt", 404, ""},
        {"/leak.txt", 404, ""},
        {"/assets", 404, ""},
        {"/missing.css", 404, ""},
    };
    for (const auto& c : cases) {
        const auto r = assets.serve(c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        // The 404 rows leave the type empty because it is not compared for them.
        if (c.status == 200) {
            EXPECT_EQ(r.content_type, c.type) << c.path;
        }
    }
    // Without a folder every page says what is missing.
    const auto none = platform::WebAssets(std::nullopt).serve("/index.html");
    const std::string body(none.body.begin(), none.body.end());
    // The answer is a normal page with status 200, so the web view shows its text.
    EXPECT_EQ(none.status, 200);
    EXPECT_NE(body.find("The web interface is not installed."), std::string::npos);
    EXPECT_NE(body.find("QEL_WEB_DIST"), std::string::npos);
}

TEST(PageGuard, TheCompiledInBundleServesItsOwnFilesOnly) {
    static const unsigned char page[] = "<p>app</p>", script[] = "1";
    // A bundle entry ends one past its last byte. The page has 10 characters and its array 11
    // bytes, so page + 10 leaves out the terminating zero.
    const platform::BundleFile files[] = {{"index.html", page, page + 10}, {"assets/app.js", script, script + 1}};
    // The span borrows the array, which therefore has to outlive the assets object.
    const platform::WebAssets assets{std::span<const platform::BundleFile>(files)};
    ASSERT_TRUE(assets.installed());
    // Apart from "/", a path has to spell a bundled name exactly: "/./index.html" gets 404
    // although it would normalise to a file that is there.
    const std::pair<std::string, int> cases[] = {
        {"/index.html", 200}, {"/", 200}, {"/assets/app.js", 200}, {"/assets/../index.html", 404},
        {"/assets//app.js", 404}, {"/./index.html", 404}, {"/assets", 404}, {"/missing.css", 404},
    };
    for (const auto& [path, status] : cases) EXPECT_EQ(assets.serve(path).status, status) << path;
    const auto script_answer = assets.serve("/assets/app.js");
    EXPECT_EQ(script_answer.content_type, "text/javascript; charset=utf-8");
    EXPECT_EQ(std::string(script_answer.body.begin(), script_answer.body.end()), "1");
    // A bundle without its start page is no interface.
    const platform::WebAssets headless{std::span<const platform::BundleFile>(files + 1, 1)};
    EXPECT_FALSE(headless.installed());
    EXPECT_EQ(headless.serve("/assets/app.js").status, 200);  // the not-installed page
}
