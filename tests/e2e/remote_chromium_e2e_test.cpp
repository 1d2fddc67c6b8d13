// Headless Chromium as the phone's browser against the real program's phone server: pinned to
// the server's own key, it loads the fixture bundle (a gzipped hashed file), keeps the Secure,
// HttpOnly device cookie, pairs with the PIN, reads /api/state and the manifest, and follows
// /api/vode/stream while the page publishes a view.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>

#include "support/bridge_client.hpp"
#include "support/curl_tool.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;

namespace {

std::string shell_output(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string chromium_path() {
    if (const char* c = std::getenv("CHROMIUM")) return c;
    return "/usr/bin/chromium";
}

}  // namespace

TEST(RemoteChromiumE2e, ABrowserPinnedToTheServersKeyPairsAndFollowsTheChat) {
    if (!std::filesystem::exists(chromium_path())) GTEST_SKIP() << "no chromium here (scripts/setup installs it)";
    const auto home = ovik::test::make_temp_dir();
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{home};
    ovik::test::Running app(home, {std::string("QEL_WEB_DIST=") + OVIK_FIXTURES_DIR + "/remote_web"});
    auto page = BridgeClient::ipc(app.port, app.token, "main");
    const auto port = ovik::test::free_loopback_port();
    ASSERT_EQ(ok(page->invoke("remote_start", {{"port", port}}, 60s))["running"], true);
    ASSERT_EQ(ok(page->invoke("remote_set_pin", {{"pin", "2468"}}, 30s))["has_pin"], true);

    const std::string cert = (home / "data/vode.qel.desktop/remote/remote-cert.pem").string();
    const std::string spki = shell_output("openssl x509 -in " + cert +
                                          " -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64");
    ASSERT_EQ(spki.size(), 44u) << spki;
    const std::string run = "BASE=https://localhost:" + std::to_string(port) + " SPKI=" + spki + " PIN=2468 CHROMIUM=" + chromium_path() +
                            " HOME=" + home.string() + " timeout 120 node " + OVIK_FIXTURES_DIR + "/remote_chromium.cjs 2>&1";
    auto browser = std::async(std::launch::async, [run] { return shell_output(run); });
    // The page publishes until the browser is done: the stream shows whatever was published last.
    const Json view = {{"open", true}, {"title", "from the desktop"}, {"busy", false}, {"streaming", ""}, {"messages", Json::array()}};
    while (browser.wait_for(300ms) != std::future_status::ready) ok(page->invoke("remote_publish", {{"vode", view}}));
    const std::string text = browser.get();
    const Json seen = Json::parse(text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1), nullptr, false);
    ASSERT_TRUE(seen.is_object()) << text;
    EXPECT_FALSE(seen.contains("error")) << text;
    EXPECT_EQ(seen["title"], "Qel Vevu");
    EXPECT_EQ(seen["protocol"], "h2");  // the browser chose HTTP/2 by ALPN
    EXPECT_EQ(seen["fixture"], true);
    EXPECT_EQ(seen["asset_encoding"], "gzip");
    EXPECT_EQ(seen["asset_cache"], "public, max-age=31536000, immutable");
    EXPECT_EQ(seen["session"]["status"], 200);
    EXPECT_EQ(seen["session"]["body"]["state"], "locked");
    EXPECT_EQ(seen["cookie"], Json({{"secure", true}, {"httpOnly", true}}));
    EXPECT_EQ(seen["script_sees_cookie"], false);
    EXPECT_EQ(seen["pin"]["body"], Json({{"ok", true}}));
    EXPECT_EQ(seen["state"]["status"], 200);
    EXPECT_EQ(seen["state"]["body"]["ok"], true);
    EXPECT_EQ(seen["manifest"]["size"], 306);
    EXPECT_EQ(seen["stream"]["title"], "from the desktop");

    EXPECT_EQ(ok(page->invoke("remote_stop"))["running"], false);
}
