#pragma once
// Every outside address the back end talks to, in one place. The defaults are the real
// services; tests build their own values and hand them to the operation they call. Base
// addresses that are not trust anchors may also be moved by an environment variable.
#include <string>
#include <string_view>
#include <vector>

namespace ovik::core {

// The code host that publishes the KoboldCpp engine releases.
struct CodeHost {
    std::string api_base = "https://api.github.com";  // release API, no trailing "/"
    std::string web_origin = "https://github.com";    // where release files are linked from
    std::string web_host = "github.com";
    std::string api_host = "api.github.com";
    std::string user_content_domain = "githubusercontent.com";  // release files are served below it
    std::string engine_repo = "LostRuins/koboldcpp";
    std::string json_media_type = "application/vnd.github+json";
    // Redirects are followed only to this scheme.
    std::string secure_scheme = "https";

    // "{web_origin}/{engine_repo}/releases/download/": every engine asset lies below it.
    std::string release_download_prefix() const;
    std::string latest_release_url() const;
};

// The model hub's file service and its mirror, each base ending in "/".
struct ModelHub {
    std::vector<std::string> bases{"https://huggingface.co/", "https://hf-mirror.com/"};
    std::string secure_scheme = "https";
};

// The maker's relay service (multiplayer rooms): a WebSocket base address, no trailing "/".
struct Relay {
    std::string base = "wss://relay.qelvevu.app";
};

// The companion site's extension registry (placeholders until the service has an address).
struct ExtRegistry {
    std::string base = "https://hub.ovik.invalid/api/extensions/v1";  // routes are appended
    std::string site_origin = "https://hub.ovik.invalid";              // its public pages
    // Set only when OVIK_EXT_REGISTRY names an http:// address on a loopback host.
    bool plain_http_loopback = false;
};

// The maker's account service. No real address is known here: the defaults are placeholders
// that resolve nowhere.
struct AccountService {
    std::string api_base = "https://api.qelvevu.invalid";  // every route is appended, no trailing "/"
    std::string web_base = "https://qelvevu.invalid";      // the browser sign-in page's site
};

// The companion card site.
struct CompanionSite {
    std::string api_base = "https://api.ovikhub.invalid/api";  // path "/api", no trailing "/"
    std::string domain = "ovikhub.invalid";                    // named in texts only
};
// Discord's REST API (version 10) and gateway, and the product address the bot's user agent
// names. Moved only to https/wss, or to http/ws on a loopback host, so no bot token travels in
// clear to another machine.
struct DiscordHosts {
    std::string api_base = "https://discord.com/api/v10";  // no trailing "/"
    std::string gateway = "wss://gateway.discord.gg";
    std::string product_url = "https://qelvevu.app";
};

// Whether `url` uses `secure` (as "https"), or `plain` (as "http") with a loopback host
// (127.0.0.0/8, ::1, localhost).
bool url_secure_or_loopback(std::string_view url, std::string_view secure, std::string_view plain);

struct Endpoints {
    CodeHost code_host;
    ModelHub model_hub;
    // The local model server's download site (its installer lies at "/download/OllamaSetup.exe").
    std::string ollama_site = "https://ollama.com";
    Relay relay;
    ExtRegistry ext_registry;
    AccountService account;
    CompanionSite companion;
    DiscordHosts discord;
};

// A base that may carry tokens: "https://..." anywhere, "http://..." only to a loopback
// address. Used for the bases an environment variable moves.
bool token_base_acceptable(const std::string& base);

// The process-wide endpoints: the defaults, with OVIK_CODE_HOST_API (release API base) and
// OVIK_MODEL_HUB / OVIK_MODEL_HUB_MIRROR (hub bases) and OVIK_EXT_REGISTRY (registry base:
// https://, or http:// to a loopback host only) read once when set; OVIK_ACCOUNT_API,
// OVIK_ACCOUNT_WEB and OVIK_SITE_API (account service, its web site, companion API) too, each
// only when token_base_acceptable (trailing "/" removed); OVIK_DISCORD_API / OVIK_DISCORD_GATEWAY
// when url_secure_or_loopback admits them.
const Endpoints& endpoints();

// An http:// address on a loopback host (as url_secure_or_loopback has it).
bool is_loopback_http(std::string_view url);

// The trust anchor of settings fix codes: the public half of the key that signs them, as 43
// characters of unpadded base64url. The real key is not known here; this placeholder's private
// half was discarded, so no code verifies until the deployment's key replaces it.
inline constexpr std::string_view kFixCodePublicKey = "QfXyO0v80ZOG4LXzxvrIpuw32xTTDgpy4O3kKazPlMc";

// The updater's public key, as 43 characters of unpadded base64url: a package update is
// installed only when its detached signature (Ed25519 over the package's SHA-256 digest)
// verifies with it. A placeholder like the one above, its private half discarded, until the
// deployment's key replaces it; while it is the placeholder no update is offered.
inline constexpr std::string_view kUpdatePlaceholderKey = "ZjRX4lz6vuB_gY_NOejRRd3Tjcu0lzIDjb-iNxXMbD8";
inline constexpr std::string_view kUpdatePublicKey = kUpdatePlaceholderKey;

}  // namespace ovik::core
