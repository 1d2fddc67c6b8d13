// discord_post through the bridge (headless shell, dispatcher, the connection's token, the REST
// client on the HTTP engine) against the REST fake, and the same request sent by a direct curl
// call on a kept connection. Prints both medians and their ratio (goal: at most 1.5), and ours against
// a bare command's bridge round trip plus the direct call (goal: at most 1.2).
#include <curl/curl.h>
#include <stdlib.h>

#include <filesystem>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "db/connection.hpp"
#include "db/open.hpp"
#include "discord/commands.hpp"
#include "discord/discord.hpp"
#include "discord/token.hpp"
#include "vault/vault.hpp"
#include "fakes/discord_rest.hpp"
#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/state_registry.hpp"
#include "platform/headless_shell.hpp"
#include "storage/settings_store.hpp"
#include "support/bridge_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using ovik::test::Json;
constexpr int kCalls = 300;

double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

int main() {
    ovik::fakes::DiscordRest rest;
    rest.route("POST", "/channels/55/messages", {ovik::fakes::RestAnswer::json({{"id", "m1"}})});

    ovik::core::Runtime rt;
    ovik::core::HttpEngine http(rt);
    char folder_name[] = "/tmp/bench-discord-post-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(folder_name);
    ovik::vault::Vault vault;
    ovik::core::Key key{};
    key[0] = 1;
    vault.install(key);
    ovik::db::Db db;
    db.swap(ovik::db::open_database((folder / "ovik.db").string(), vault, [] {}));
    ovik::storage::settings_write(db, vault, ovik::discord::kTokenKey, "bench-token");
    ovik::discord::DiscordConfig config;
    config.api_base = rest.base();
    config.product_url = "https://example.test";
    ovik::discord::Discord discord(config);
    // As discord_connect leaves it: the channel enabled and the connection's token kept (no
    // gateway task runs here).
    discord.set_channels({"55"});
    discord.start(std::make_shared<ovik::discord::StopSignal>(), "bench-token");

    ovik::ipc::CommandTable table;
    ovik::discord::register_commands(table);
    ovik::ipc::StateRegistry states;
    ovik::platform::HeadlessShell shell(ovik::platform::HeadlessOptions{}, rt);
    states.manage(rt);
    states.manage(http);
    states.manage(discord);
    states.manage(vault);
    states.manage(db);
    states.manage<ovik::ipc::EventSink>(shell);
    ovik::ipc::Dispatcher dispatcher(table, states, rt);
    shell.set_invoke_handler([&](ovik::ipc::Invocation inv) { return dispatcher.dispatch(std::move(inv)); });
    shell.start();
    shell.create_window({"main", "Qel Vevu", "index.html", 1100, 740, true, {}, {}, {720, 480}});
    std::thread shell_thread([&] { shell.run(); });
    auto page = ovik::test::BridgeClient::ipc(shell.port(), shell.token());
    page->keep_log(false);

    const Json args = {{"channelId", "55"}, {"content", "hello there"}, {"replyTo", "m0"}, {"webhook", false},
                       {"mention", nullptr}, {"image", nullptr}};
    std::vector<double> bridge_ms, curl_ms, bare_ms;
    if (!page->invoke("discord_post", args).ok) {
        std::fprintf(stderr, "discord_post did not answer\n");
        return 1;
    }
    const std::string url = rest.base() + "/channels/55/messages";
    const std::string body =
        R"({"allowed_mentions":{"parse":[],"replied_user":false},"content":"hello there",)"
        R"("message_reference":{"fail_if_not_exists":false,"message_id":"m0"}})";
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Authorization: Bot bench-token");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // Interleaved, so both see the same machine.
    for (int i = 0; i < kCalls; ++i) {
        auto t0 = Clock::now();
        page->invoke("discord_post", args);
        bridge_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

        t0 = Clock::now();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
        curl_easy_perform(easy);
        curl_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

        t0 = Clock::now();
        page->invoke("discord_status");
        bare_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    const double ours = median_ms(bridge_ms), direct = median_ms(curl_ms);
    std::printf("discord_post p50: %.3f ms, direct curl: %.3f ms, ratio: %.2f (goal <= 1.5)\n", ours, direct, ours / direct);
    // What the bridge alone costs: a command with no work of its own, through the same page.
    const double bare = median_ms(bare_ms);
    std::printf("of which a bare command's round trip through the bridge (discord_status): %.3f ms\n", bare);
    // The bridge's own round trip is about a direct request's time, so 1.5 x the request alone is out of
    // the design's reach; the second goal charges the bridge once and the request once.
    std::printf("discord_post vs bare round trip + direct curl: %.3f ms vs %.3f ms, ratio: %.2f (goal <= 1.2)\n", ours,
                bare + direct, ours / (bare + direct));
    shell.exit(0);
    shell_thread.join();
    rt.shutdown();
    std::filesystem::remove_all(folder);
    return 0;
}
