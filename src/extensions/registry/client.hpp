#pragma once
// The registry client: the one request function every registry call goes through (HTTPS
// only, no redirects, 20 s for the whole exchange, size caps on the declared length and while
// reading), its cached and plain wrappers, and the browsing operations of the page. The rate
// limits, the document cache, the icon cache with its gate and the prepared releases are one
// managed state.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <deque>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/endpoints.hpp"
#include "core/http_engine.hpp"
#include "core/runtime.hpp"

namespace ovik::extensions {

struct RegistryConfig {
    std::string base;         // ".../api/extensions/v1"
    std::string site_origin;  // the companion site's https origin
    // Plain http:// accepted, and only to a loopback host.
    bool plain_http_loopback = false;
};

// The program's registry: the endpoints' values.
RegistryConfig registry_config_default();

struct PreparedRelease {
    std::string attestation;
    std::string package;
};

class Registry {
public:
    static constexpr std::string_view state_key = "registry";

    explicit Registry(core::Runtime& runtime, RegistryConfig config = registry_config_default(),
                      const core::Clock& clock = core::system_clock());

    const RegistryConfig config;
    const core::Clock& clock;

    // Rate-limit deadlines by base (monotonic clock).
    std::optional<std::chrono::steady_clock::time_point> deadline(const std::string& base);
    void set_deadline(const std::string& base, std::chrono::steady_clock::time_point at);

    // The document cache: full URL -> (entity tag, body); emptied whole when a store finds 65.
    std::optional<std::pair<std::string, std::string>> cached(const std::string& url);
    void cache_store(const std::string& url, std::string etag, std::string body);

    // The icon cache; an absent value records "no usable icon".
    std::optional<std::optional<std::string>> icon(const std::string& key);
    void icon_store(const std::string& key, std::optional<std::string> value);
    // One icon call at a time, from its cache lookup to its reply.
    core::Task<void> icon_gate_acquire();
    void icon_gate_release();

    // The prepared releases by package SHA-256, at most 4 (emptied whole when full).
    void prepared_store(const std::string& sha256, PreparedRelease release);
    std::optional<PreparedRelease> prepared_take(const std::string& sha256);

    // The refresh loop's memory.
    bool start_flag = true;
    std::optional<std::string> held_state;

private:
    std::mutex rate_mutex_, cache_mutex_, icon_mutex_, prepared_mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> deadlines_;
    std::map<std::string, std::pair<std::string, std::string>> cache_;
    std::map<std::string, std::optional<std::string>> icons_;
    std::map<std::string, PreparedRelease> prepared_;
    // The icon gate: held or not, and the calls waiting for it, first come first served.
    std::mutex gate_mutex_;
    bool gate_held_ = false;
    std::deque<std::shared_ptr<boost::asio::steady_timer>> gate_waiters_;
    core::IoExecutor executor_;
};

struct RegRequest {
    std::string route;
    std::optional<nlohmann::json> body;  // present: a POST
    std::optional<std::string> etag;
    std::uint64_t cap = 0;
};

struct RegAnswer {
    bool not_modified = false;
    std::string body;
    std::optional<std::string> etag;
};

// Throws ovik::Error with the registry codes: reg_offline, reg_not_found, reg_gone,
// reg_rate_limited:{s}, reg_too_large, reg_http:{status}.
core::Task<RegAnswer> reg_get(core::HttpEngine& http, Registry& reg, RegRequest request);
core::Task<std::string> reg_get_json(core::HttpEngine& http, Registry& reg, std::string route);
core::Task<std::string> reg_get_conditional(core::HttpEngine& http, Registry& reg, std::string route, std::uint64_t cap);

// The wait of an answer 429, from its Retry-After header.
std::uint64_t retry_after_seconds(const std::optional<std::string>& header);
// A data URL for a PNG, WebP or JPEG body, else nothing.
std::optional<std::string> reg_icon_check(std::string_view body);
// The list route's query text: trimmed, cut to 100 characters, percent-encoded.
std::string reg_list_query(std::string_view q);

core::Task<nlohmann::ordered_json> ext_reg_list(core::HttpEngine& http, Registry& reg, std::string q, std::uint32_t page);
core::Task<nlohmann::ordered_json> ext_reg_detail(core::HttpEngine& http, Registry& reg, std::string id);
core::Task<std::optional<std::string>> ext_reg_icon(core::HttpEngine& http, Registry& reg, std::string id,
                                                    std::string version);

}  // namespace ovik::extensions
