#pragma once
// Request plans: an extension's HTTP request turned into exactly what would go on the wire
// (method, normalised URL, every header and who set it, the body, the addresses to connect
// to), or the first rule it breaks. The plan is what the user reviews and what the sender
// sends; the builder is the only place the extension network side looks names up.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "models/address_category.hpp"
#include "models/netguard.hpp"

namespace ovik::extensions {

inline constexpr std::size_t NET_URL_MAX = 8192;
inline constexpr std::size_t NET_HEADERS_MAX = 32;
inline constexpr std::size_t NET_BODY_MAX = 65536;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ExtRequest {
    std::string method;
    std::string url;
    HeaderList headers;
    std::optional<std::string> body;
};
// Nothing when the value is not an object of exactly those keys and types.
std::optional<ExtRequest> ext_request_read(const nlohmann::json& j);

struct PlanHeader {
    std::string name;
    std::string value;
    std::string by;  // "app" or "extension"
};

struct RequestPlan {
    std::string method;
    std::string url;
    std::string url_decoded;
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::string> addrs;  // textual, in resolver order, no repeats
    bool local_service = false;
    std::vector<PlanHeader> headers;
    std::optional<std::string> body;
    std::uint64_t body_bytes = 0;
};
nlohmann::ordered_json plan_json(const RequestPlan& plan);

struct NetError {
    std::string code;  // "net_refused_range" carries its address in `ip`
    std::optional<std::string> ip;
    std::optional<models::IpCategory> category;
};
// The code text the extension sees ("net_refused_range:{ip}", "net_header:{name}").
std::string net_error_code(const NetError& e);

using PlanResult = std::variant<RequestPlan, NetError>;

struct LocalService {
    std::string host;  // normalised
    std::uint16_t port = 0;
};

// Any failure gives an empty list.
using PlanResolver = std::function<std::vector<models::IpAddr>(const std::string& host, std::uint16_t port)>;

// How names are looked up and which addresses are refused. The program uses the defaults;
// tests pass their own so that a loopback fake can stand in for a public host.
struct PlanPolicy {
    models::NameLookup lookup = models::system_lookup;
    std::function<std::optional<models::IpCategory>(const models::IpAddr&)> category = models::ip_category;
    std::chrono::milliseconds lookup_deadline{10000};
    // Lookups still waiting on the blocking pool; beyond this many a new one fails at once.
    int lookups_in_flight_max = 4;
};

class PlanBuilder {
public:
    explicit PlanBuilder(PlanPolicy policy = {});

    PlanResult plan(const ExtRequest& req, const std::vector<std::string>& usable_hosts,
                    const std::vector<LocalService>& locals, const PlanResolver& resolver) const;
    // Only the request's form: every name lookup fails, so "net_dns" means the form is fine.
    PlanResult check_form(const ExtRequest& req, const std::vector<std::string>& usable_hosts,
                          const std::vector<LocalService>& locals) const;
    // The lookup runs on the blocking pool under the policy's deadline; a late answer is
    // dropped and the plan fails with "net_dns".
    core::Task<PlanResult> plan_async(core::Runtime& rt, ExtRequest req, std::vector<std::string> usable_hosts,
                                      std::vector<LocalService> locals) const;

private:
    PlanPolicy policy_;
    std::shared_ptr<std::atomic<int>> in_flight_;
};

// The plan's headers before its content length: host, user-agent, accept (unless the
// extension sends one), then the extension's own, or the first header rule broken.
std::variant<std::vector<PlanHeader>, NetError> plan_headers_filter(const HeaderList& headers, const std::string& host,
                                                                    std::optional<std::uint16_t> explicit_port);
// The URL percent-decoded for reading, with every hidden (control, bidirectional, zero-width)
// character written back in percent form.
std::string readable(std::string_view url);

}  // namespace ovik::extensions
