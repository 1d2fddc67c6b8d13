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
    DiscordHosts discord;
};

// The process-wide endpoints: the defaults, with OVIK_CODE_HOST_API (release API base) and
// OVIK_MODEL_HUB / OVIK_MODEL_HUB_MIRROR (hub bases), OVIK_DISCORD_API / OVIK_DISCORD_GATEWAY
// (when url_secure_or_loopback admits them) read once when set.
const Endpoints& endpoints();

}  // namespace ovik::core
