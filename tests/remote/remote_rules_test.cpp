// The phone server's pure rules: addresses, the plain redirect, device names, cookies,
// pruning, the back-off and the unlock arithmetic.
#include <gtest/gtest.h>

#include <limits>

#include "remote/lifecycle.hpp"
#include "core/pin_backoff.hpp"
#include "remote/serving/plain_redirect.hpp"
#include "remote/serving/sessions.hpp"
#include "platform/vpn_addresses.hpp"

namespace ovik::test {
namespace {

using platform::AdapterAddress;
using platform::InterfaceAddress;

// Flattens a list into one string, so that order, addresses and labels are compared together.
// Every entry ends with a space, which is why the expected texts do too, and an empty list gives
// "".
std::string listed(const std::vector<InterfaceAddress>& list) {
    std::string out;
    for (const auto& a : list) out += a.addr + (a.label ? "(" + *a.label + ")" : "") + " ";
    return out;
}

TEST(RemoteAddresses, ListAdaptersInOrderWithTheOutboundFirst) {
    struct Case {
        std::vector<AdapterAddress> adapters;
        std::optional<std::string> outbound;
        std::string want;
    };
    const Case cases[] = {
        {{{"wlan0", "192.168.1.20"}, {"eth0", "10.0.0.5"}, {"tailscale0", "100.101.102.103"}},
         "192.168.1.20",
         "192.168.1.20 10.0.0.5 100.101.102.103(Tailscale) "},
        {{{"eth0", "10.0.0.5"}, {"wlan0", "192.168.1.20"}}, "192.168.1.20", "192.168.1.20 10.0.0.5 "},
        // Virtual adapters, loopback, link-local and non-IPv4 texts contribute nothing.
        {{{"vEthernet (WSL)", "172.20.0.1"},
          {"VirtualBox Host-Only", "192.168.56.1"},
          {"docker0", "172.17.0.1"},
          {"vethA1B2", "172.18.0.1"},
          {"lo", "127.0.0.1"},
          {"eth0", "169.254.3.4"},
          {"eth0", "fe80::1"}},
         std::nullopt,
         ""},
        // The same address twice keeps its first adapter's label.
        {{{"wg0", "10.8.0.2"}, {"eth1", "10.8.0.2"}}, std::nullopt, "10.8.0.2(WireGuard) "},
        // An outbound address on a skipped adapter is still listed, first and unlabelled.
        {{{"docker0", "172.17.0.1"}, {"eth0", "10.0.0.5"}}, "172.17.0.1", "172.17.0.1 10.0.0.5 "},
        // Moving keeps the label.
        {{{"eth0", "10.0.0.5"}, {"tun0", "10.9.0.1"}}, "10.9.0.1", "10.9.0.1(VPN) 10.0.0.5 "},
        {{}, std::nullopt, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(listed(platform::vpn_addresses_from(c.adapters, c.outbound)), c.want) << c.want;
}

TEST(RemoteAddresses, LabelsComeFromTheAdapterNameOrTheSharedRange) {
    struct Case {
        std::string name, ip;
        std::optional<std::string> label;
    };
    const Case cases[] = {
        {"tailscale0", "10.1.1.1", "Tailscale"}, {"ZeroTier One", "10.1.1.1", "ZeroTier"},
        {"wg0", "10.1.1.1", "WireGuard"},       {"WireGuard Tunnel", "10.1.1.1", "WireGuard"},
        {"Hamachi", "10.1.1.1", "Hamachi"},      {"nebula1", "10.1.1.1", "Nebula"},
        {"NetBird", "10.1.1.1", "NetBird"},      {"MyTun", "10.1.1.1", "VPN"},
        {"eth0", "100.64.0.1", "Tailscale"},     {"eth0", "100.127.255.254", "Tailscale"},
        {"eth0", "100.128.0.1", std::nullopt},   {"eth0", "100.63.255.255", std::nullopt},
        {"enp3s0", "10.1.1.1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::vpn_label_of(c.name, c.ip), c.label) << c.name << " " << c.ip;
}

TEST(RemoteAddresses, UrlsEndWithLocalhostAndKeepVpnsApart) {
    const std::vector<InterfaceAddress> list{{"192.168.1.20", std::nullopt}, {"10.0.0.5", std::nullopt}, {"100.101.102.103", "Tailscale"}};
    // Labelled addresses are left out here, the rest keep their order, and localhost is appended
    // last.
    EXPECT_EQ(remote::remote_urls(list, 8787),
              (std::vector<std::string>{"https://192.168.1.20:8787/", "https://10.0.0.5:8787/", "https://localhost:8787/"}));
    // The counterpart of the list above: only the labelled address appears, together with its
    // label.
    const auto vpn = remote::remote_vpn_urls(list, 8787);
    ASSERT_EQ(vpn.size(), 1u);
    EXPECT_EQ(vpn[0].url, "https://100.101.102.103:8787/");
    EXPECT_EQ(vpn[0].label, "Tailscale");
    // Without any address there is still one URL to offer, the one for localhost.
    EXPECT_EQ(remote::remote_urls({}, 1), std::vector<std::string>{"https://localhost:1/"});
}

TEST(RemoteRedirect, PlainHttpIsSentToTheSameHostUnderHttps) {
    const std::string bad = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
    // Builds the whole expected response, so every header and its order is compared. Status 307
    // makes the client repeat the request with the same method.
    const auto moved = [](const std::string& location) {
        return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    };
    struct Case {
        std::string request, want;
    };
    // The Host value keeps its port and loses surrounding blanks, and the header name matches in
    // any case. A request line without a target leads to "/". A space before the colon, an empty
    // value or no Host at all gives 400. Quotes and control characters are dropped from host and
    // path, so h"\x01x becomes hx.
    const Case cases[] = {
        {"GET /app/chats HTTP/1.1\r\nHost: 192.168.1.20:8787\r\n\r\n", moved("https://192.168.1.20:8787/app/chats")},
        {"GET /x HTTP/1.1\r\nUser-Agent: a:b\r\nHOST:   box:1  \r\n\r\n", moved("https://box:1/x")},
        {"GET\r\nHost: h\r\n\r\n", moved("https://h/")},
        {"GET /x HTTP/1.1\r\nHost : h\r\n\r\n", bad},
        {"GET /x HTTP/1.1\r\nHost:\r\n\r\n", bad},
        {"GET /x HTTP/1.1\r\n\r\n", bad},
        {"", bad},
        {"GET /a\"b HTTP/1.1\r\nHost: h\"\x01x\r\n\r\n", moved("https://hx/ab")},
    };
    // Checks the expected text itself: 24 bytes of status line, 2 for its line end, 17 for the
    // Connection header and 4 for the closing line ends make 47.
    EXPECT_EQ(bad.size(), 47u);
    for (const auto& c : cases) EXPECT_EQ(remote::plain_http_redirect(c.request), c.want) << c.request;

    const std::string long_target(2000, 'a');
    // The target is 2001 characters long with its slash. The slash and 511 letters remain, so the
    // cut falls at 512 characters.
    EXPECT_EQ(remote::plain_http_redirect("GET /" + long_target + " HTTP/1.1\r\nHost: h\r\n\r\n"),
              moved("https://h/" + long_target.substr(0, 511)));
    // The control character U+0085, DEL and the quote disappear, while é stays and comes out as
    // its two UTF-8 bytes. Cleaning thus works on code points and does not strip everything beyond
    // ASCII.
    EXPECT_EQ(remote::redirect_text_clean(U"a\u0085b\u00e9\x7f\""), "ab\xc3\xa9");
}

TEST(RemoteSessionRules, DeviceNamesFromTheUserAgent) {
    struct Case {
        std::string ua, want;
    };
    // Order of matching matters, because user agents name several products. The Android text also
    // contains Linux, the Edge text also contains Chrome and Safari, and the Chrome text also
    // contains Safari, so the more specific name has to win. A system without a browser stands
    // alone, but a browser without a system is unknown, as is any text with a control character.
    const Case cases[] = {
        {"Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 Chrome/120 Mobile Safari/537.36", "Android \u00B7 Chrome"},
        {"Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 Chrome/120 Safari/537.36 Edg/120", "Windows \u00B7 Edge"},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0) AppleWebKit/605.1.15 Version/17.0 Mobile Safari/604.1", "iPhone \u00B7 Safari"},
        {"Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0", "Linux \u00B7 Firefox"},
        {"Macintosh", "Macintosh"},
        {"Chrome/120", "Unknown device"},
        {"Android\x01 Chrome", "Unknown device"},
        {"", "Unknown device"},
    };
    for (const auto& c : cases) EXPECT_EQ(remote::remote_device_name(c.ua), c.want) << c.ua;
}

TEST(RemoteSessionRules, TheFirstDeviceCookiePieceDecides) {
    struct Case {
        std::optional<std::string> header;
        std::string want;
    };
    // The first piece named exactly zc_device settles the result, even with an empty value, and
    // later ones are not tried. In "zc_device = x" the space belongs to the name, so that piece
    // doesn't match and y is taken. The value starts after the first equals sign, so "v=w" stays
    // whole.
    const Case cases[] = {
        {"zc_device=abc", "abc"},
        {"a=1; zc_device=abc; zc_device=def", "abc"},
        {"zc_device=; zc_device=def", ""},
        {"  zc_device = x; zc_device=y", "y"},
        {"other; zc_device=v=w", "v=w"},
        {"zc_device=\x7f", ""},
        {std::nullopt, ""},
    };
    for (const auto& c : cases) {
        core::HttpRequest req;
        if (c.header) req.headers.emplace_back("cookie", *c.header);
        EXPECT_EQ(remote::device_cookie_read(req), c.want) << c.header.value_or("<none>");
    }
}

std::string id_of(char prefix, int i) {
    std::string id(1, prefix);
    id += std::to_string(i);
    return id;
}

TEST(RemoteSessionRules, PruningDropsTheLockedLeastRecentlySeenFirst) {
    const std::uint64_t now = 1000;
    std::vector<remote::Device> devices;
    // One device more than the 32 that remain, so exactly one must go. They start out locked, with
    // last_seen running from 500 to 532.
    for (int i = 0; i < 33; ++i) devices.push_back({id_of('d', i), "n", 1, 500u + i, 0, ""});
    devices[5].last_seen = 10;          // the oldest, but unlocked: kept
    devices[5].unlocked_until = 2000;
    devices[7].last_seen = 20;          // the oldest locked one: removed
    remote::devices_prune(devices, now);
    // d7 is gone and the rest moved up without being reordered: d5 is still at index 5, and d8 now
    // sits at index 7.
    ASSERT_EQ(devices.size(), 32u);
    EXPECT_EQ(devices[5].id, "d5");
    EXPECT_EQ(devices[7].id, "d8");

    std::vector<remote::Device> unlocked;
    // All are unlocked until 5000, well past now, so no locked device can be given up. The limit
    // still holds: u32, with the lowest last_seen of 900 - 32 = 868, is removed and u31 becomes
    // the last.
    for (int i = 0; i < 33; ++i) unlocked.push_back({id_of('u', i), "n", 1, 900u - i, 5000, ""});
    remote::devices_prune(unlocked, now);
    ASSERT_EQ(unlocked.size(), 32u);
    EXPECT_EQ(unlocked.back().id, "u31");
}

TEST(RemoteSessionRules, BackOffAndUnlockEndsSaturate) {
    // The first three failures cost nothing, then the wait is 2 to the power n - 3 seconds: 2 for
    // n = 4 and 256 for n = 11. At n = 12 it would be 512 and is held at 300. The counts 70 and
    // UINT32_MAX would shift past 64 bits if the cap were applied only afterwards.
    const std::pair<std::uint32_t, std::uint64_t> backoff[] = {{0, 0},  {3, 0},   {4, 2},   {5, 4},   {9, 64},
                                                               {10, 128}, {11, 256}, {12, 300}, {70, 300}, {UINT32_MAX, 300}};
    for (const auto& [n, secs] : backoff) EXPECT_EQ(core::pin_backoff_secs(n), secs) << n;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Start in seconds, length in minutes: 100 + 30 * 60 = 1900.
    EXPECT_EQ(remote::unlock_end(100, 30), 1900u);
    // Here the multiplication by 60 would already overflow. A wrapped result could be a small time
    // that has long passed, so the end stays at the maximum.
    EXPECT_EQ(remote::unlock_end(100, max / 60 + 1), max);
    // Here the product, 60, is fine but adding it to max - 10 would overflow, so the sum needs its
    // own limit.
    EXPECT_EQ(remote::unlock_end(max - 10, 1), max);
}

}  // namespace
}  // namespace ovik::test
