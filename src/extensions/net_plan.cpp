/*
 * Builds the exact request that may be sent for an extension, or the error that refuses it.
 * prepare settles the method, URL, host, headers and body without touching the network, and finish
 * adds the addresses and the derived fields. Between them comes the name lookup: a resolver passed
 * in for plan, an empty one for check_form, and the blocking pool with a deadline for plan_async.
 * These three share both halves, so a rule added there holds for them alike. The count of running
 * lookups is the state shared between calls.
 */
#include "extensions/net_plan.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ascii.hpp"
#include "core/utf8.hpp"
#include "extensions/validators.hpp"
#include "models/url_parts.hpp"

namespace ovik::extensions {
namespace {

using OJson = nlohmann::ordered_json;

NetError err(std::string code) { return NetError{std::move(code), {}, {}}; }

// Uppercase letters are missing on purpose: plan_headers_filter lowers the name before testing it.
bool token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Expects a lowercase name. These headers are refused rather than dropped, so an extension learns
// that its header would not be sent; content-length is among them because finish writes it.
bool forbidden_header(const std::string& name) {
    static constexpr std::string_view names[] = {
        "accept-charset", "accept-encoding", "access-control-request-headers", "access-control-request-method",
        "connection", "content-length", "cookie", "cookie2", "date", "dnt", "expect", "forwarded", "host",
        "keep-alive", "origin", "referer", "set-cookie", "te", "trailer", "transfer-encoding", "upgrade",
        "user-agent", "via", "x-http-method", "x-http-method-override", "x-method-override"};
    for (auto n : names)
        if (name == n) return true;
    return name.starts_with("proxy-") || name.starts_with("sec-") || name.starts_with("x-forwarded-");
}

// Code points such as controls, zero-width characters and direction marks, which could hide or
// reorder text in the URL shown to the user. readable keeps them in percent form.
bool hidden(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Steps 1 to 12: everything but the addresses; `literal` is set when the host is an address.
struct Prepared {
    // Still incomplete: the addresses, content-length header, decoded URL and body size are filled
    // in by finish.
    RequestPlan plan;
    std::optional<models::IpAddr> literal;
};

// Returns the first rule that fails, so the order of the steps decides the error an extension
// sees.
std::variant<Prepared, NetError> prepare(const ExtRequest& req, const std::vector<std::string>& usable,
                                         const std::vector<LocalService>& locals) {
    Prepared out;
    RequestPlan& p = out.plan;
    p.method = req.method;
    // ASCII letters are raised by hand, so "post" is accepted as "POST" without depending on a
    // locale.
    for (char& c : p.method)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    static constexpr std::string_view methods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
    if (std::find(std::begin(methods), std::end(methods), p.method) == std::end(methods)) return err("net_method");
    if (req.url.size() > NET_URL_MAX) return err("net_url_too_long");
    const auto url = models::parse_url(req.url);
    if (!url) return err("net_bad_url");
    p.url = url->url;
    if (!url->port && url->effective_port != 0) {
        // The URL standard drops a default port that was written out; the parser keeps it.
        const std::string written = url->scheme + "://" + url->host + ":" + std::to_string(url->effective_port);
        if (p.url.starts_with(written)) p.url = url->scheme + "://" + url->host + p.url.substr(written.size());
    }
    // Tested again because the parser's form of the URL can be longer than the text that passed
    // above.
    if (p.url.size() > NET_URL_MAX) return err("net_url_too_long");
    if (url->has_user_info) return err("net_user_info");
    if (url->host.empty()) return err("net_bad_url");
    if (url->effective_port == 0) return err("net_https_only");
    p.host = url->host;
    p.port = url->effective_port;
    p.local_service = std::any_of(locals.begin(), locals.end(),
                                  [&](const LocalService& l) { return l.host == p.host && l.port == p.port; });
    // Plain http is open to the user's local services alone, and the match needs both host and
    // port.
    if (!(url->scheme == "https" || (url->scheme == "http" && p.local_service))) return err("net_https_only");

    std::string bare = p.host;
    // An IPv6 host is written in brackets, which the address parser is not given: "[::1]" is
    // parsed as "::1".
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    out.literal = models::IpAddr::parse(bare);
    // An address is accepted only as a local service. A name that is not one must be well formed
    // and equal to an entry of usable; subdomains of an entry do not match.
    if (out.literal) {
        if (!p.local_service) return err("net_ip_literal");
    } else if (!p.local_service) {
        if (!valid_host(p.host)) return err("net_bad_host");
        if (std::find(usable.begin(), usable.end(), p.host) == usable.end()) return err("net_undeclared_host");
    }

    auto headers = plan_headers_filter(req.headers, p.host, url->port);
    if (auto* e = std::get_if<NetError>(&headers)) return std::move(*e);
    p.headers = std::move(std::get<std::vector<PlanHeader>>(headers));

    // Presence counts, not length: an empty string is still a body, and GET or HEAD refuses it.
    if (req.body) {
        if (p.method == "GET" || p.method == "HEAD") return err("net_body_not_allowed");
        if (req.body->size() > NET_BODY_MAX) return err("net_body_too_large");
        p.body = req.body;
    } else if (p.method == "POST" || p.method == "PUT" || p.method == "PATCH") {
        // A POST, PUT or PATCH without a body gets an empty one, so finish writes "content-length:
        // 0". A DELETE without a body gets no such header.
        p.body = std::string();
    }
    return out;
}

// Steps 13 to 16.
PlanResult finish(Prepared prepared, const std::vector<models::IpAddr>& found, const PlanPolicy& policy) {
    RequestPlan& p = prepared.plan;
    std::vector<models::IpAddr> addrs;
    for (const auto& a : found)
        if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
    // An empty list stands for a failed lookup, a missed deadline or check_form's empty resolver.
    if (addrs.empty()) return err("net_dns");
    if (!p.local_service) {
        // One address in a refused range refuses the whole request, even when others would pass,
        // and the error carries that address and its category. Local services are exempt.
        for (const auto& a : addrs) {
            if (auto cat = policy.category(a)) return NetError{"net_refused_range", a.to_string(), cat};
        }
    }
    for (const auto& a : addrs) p.addrs.push_back(a.to_string());
    if (p.body) p.headers.push_back({"content-length", std::to_string(p.body->size()), "app"});
    p.url_decoded = readable(p.url);
    p.body_bytes = p.body ? p.body->size() : 0;
    return std::move(p);
}

}  // namespace

// Strict about form: an unknown key or a wrong type refuses the request. Method and url must be
// present but may be empty strings here; prepare judges their content.
std::optional<ExtRequest> ext_request_read(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    ExtRequest r;
    bool method = false, url = false;
    for (const auto& [key, value] : j.items()) {
        if (key == "method" && value.is_string()) {
            r.method = value.get<std::string>();
            method = true;
        } else if (key == "url" && value.is_string()) {
            r.url = value.get<std::string>();
            url = true;
        } else if (key == "headers" && value.is_array()) {
            for (const auto& h : value) {
                if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string()) return std::nullopt;
                r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
            }
        } else if (key == "body" && (value.is_string() || value.is_null())) {
            // A null body is the same as none, while an empty string is kept as a body.
            if (value.is_string()) r.body = value.get<std::string>();
        } else {
            return std::nullopt;
        }
    }
    if (!method || !url) return std::nullopt;
    return r;
}

OJson plan_json(const RequestPlan& p) {
    OJson addrs = OJson::array();
    for (const auto& a : p.addrs) addrs.push_back(OJson{{"ip", a}, {"cdn", nullptr}});
    OJson headers = OJson::array();
    for (const auto& h : p.headers) headers.push_back(OJson{{"name", h.name}, {"value", h.value}, {"by", h.by}});
    OJson j;
    j["method"] = p.method;
    j["url"] = p.url;
    j["urlDecoded"] = p.url_decoded;
    j["host"] = p.host;
    j["port"] = p.port;
    j["addrs"] = std::move(addrs);
    j["localService"] = p.local_service;
    j["headers"] = std::move(headers);
    // null and "" stay distinct, so a reader can tell a request without a body from one with an
    // empty body.
    j["body"] = p.body ? OJson(*p.body) : OJson(nullptr);
    j["bodyBytes"] = p.body_bytes;
    return j;
}

std::string net_error_code(const NetError& e) {
    if (e.code == "net_refused_range") return e.code + ":" + e.ip.value_or("");
    return e.code;
}

// Lowering the name first makes the later tests ignore case: "Accept" followed by "accept" fails
// with "net_header:accept". A malformed name is answered with the bare code, without repeating it.
std::variant<std::vector<PlanHeader>, NetError> plan_headers_filter(const HeaderList& headers, const std::string& host,
                                                                    std::optional<std::uint16_t> explicit_port) {
    // Counts the extension's own headers; those the app adds below come on top.
    if (headers.size() > NET_HEADERS_MAX) return err("net_too_many_headers");
    std::vector<PlanHeader> kept;
    for (const auto& [raw_name, value] : headers) {
        const std::string name = core::ascii_lower(raw_name);
        if (name.empty() || name.size() > 64 ||
            !std::all_of(name.begin(), name.end(), [](char c) { return token_char(static_cast<unsigned char>(c)); }))
            return err("net_header");
        if (forbidden_header(name)) return err("net_header:" + name);
        // Tab and printable ASCII pass. Line breaks do not, so a value cannot end its line and
        // start another header.
        if (value.size() > 4096 || !std::all_of(value.begin(), value.end(), [](char ch) {
                const auto c = static_cast<unsigned char>(ch);
                return c == 0x09 || (c >= 0x20 && c <= 0x7E);
            }))
            return err("net_header:" + name);
        if (std::any_of(kept.begin(), kept.end(), [&](const PlanHeader& h) { return h.name == name; }))
            return err("net_header:" + name);
        kept.push_back({name, value, "extension"});
    }
    std::vector<PlanHeader> out;
    // The port is added when the URL names one that is not the default, as in "localhost:8080".
    out.push_back({"host", explicit_port ? host + ":" + std::to_string(*explicit_port) : host, "app"});
    out.push_back({"user-agent", "QelVode-Extension/1", "app"});
    if (std::none_of(kept.begin(), kept.end(), [](const PlanHeader& h) { return h.name == "accept"; }))
        out.push_back({"accept", "*/*", "app"});
    for (auto& h : kept) out.push_back(std::move(h));
    return out;
}

// Decodes one level for reading: "%2541" becomes "%41", not "A", and a broken escape such as "%zz"
// stays as written. The result is for display; p.url keeps the real form.
std::string readable(std::string_view url) {
    std::string bytes;
    bytes.reserve(url.size());
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (url[i] == '%' && i + 2 < url.size()) {
            const int hi = hex_value(url[i + 1]), lo = hex_value(url[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        bytes += url[i];
    }
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // Runs after the whole URL is decoded, because one character can span several escapes:
    // "%E2%82%AC" is a single euro sign. Invalid UTF-8 is replaced rather than refused.
    for (char32_t cp : core::code_points_lossy(bytes)) {
        if (!hidden(cp)) {
            core::append_utf8(out, cp);
            continue;
        }
        std::string enc;
        core::append_utf8(enc, cp);
        // Writes a hidden code point back byte by byte: U+200B becomes "%E2%80%8B".
        for (unsigned char c : enc) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// The counter is shared because a lookup that passed its deadline may finish after the builder is
// gone.
PlanBuilder::PlanBuilder(PlanPolicy policy)
    : policy_(std::move(policy)), in_flight_(std::make_shared<std::atomic<int>>(0)) {}

PlanResult PlanBuilder::plan(const ExtRequest& req, const std::vector<std::string>& usable,
                             const std::vector<LocalService>& locals, const PlanResolver& resolver) const {
    auto prepared = prepare(req, usable, locals);
    if (auto* e = std::get_if<NetError>(&prepared)) return std::move(*e);
    auto& p = std::get<Prepared>(prepared);
    std::vector<models::IpAddr> found;
    if (p.literal) found.push_back(*p.literal);
    else found = resolver(p.plan.host, p.plan.port);
    return finish(std::move(p), found, policy_);
}

// With no addresses a well-formed request to a named host ends in net_dns, which callers must read
// as "form accepted". A local service given as an address needs no lookup and yields a full plan.
PlanResult PlanBuilder::check_form(const ExtRequest& req, const std::vector<std::string>& usable,
                                   const std::vector<LocalService>& locals) const {
    return plan(req, usable, locals, [](const std::string&, std::uint16_t) { return std::vector<models::IpAddr>{}; });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<PlanResult> PlanBuilder::plan_async(core::Runtime& rt, ExtRequest req, std::vector<std::string> usable,
                                               std::vector<LocalService> locals) const {
    auto prepared = prepare(req, usable, locals);
    if (auto* e = std::get_if<NetError>(&prepared)) co_return std::move(*e);
    auto& p = std::get<Prepared>(prepared);
    if (p.literal) {
        const std::vector<models::IpAddr> own = {*p.literal};
        co_return finish(std::move(p), own, policy_);
    }

    // The system resolver cannot be cancelled: the deadline bounds the wait, and the count of
    // lookups still running keeps slow ones from taking the whole blocking pool.
    if (in_flight_->fetch_add(1) >= policy_.lookups_in_flight_max) {
        in_flight_->fetch_sub(1);
        co_return err("net_dns");
    }
    // Owned jointly by the lookup job and the waiter, so whichever ends last frees it. Result and
    // timer are touched on one strand once the job is posted, which is why they need no lock.
    struct Pending {
        std::optional<models::LookupResult> result;
        boost::asio::steady_timer timer;
        explicit Pending(core::IoStrand strand) : timer(std::move(strand)) {}
    };
    auto pending = std::make_shared<Pending>(rt.make_strand());
    pending->timer.expires_after(policy_.lookup_deadline);
    // Captures copies, since the job may outlive this coroutine after a missed deadline.
    rt.post_blocking([pending, lookup = policy_.lookup, in_flight = in_flight_, host = p.plan.host, port = p.plan.port,
                      budget = policy_.lookup_deadline] {
        models::LookupResult r = lookup(host, port, budget);
        // The count falls when the lookup really ends, not when the waiter gives up, so overdue
        // lookups still use up the limit.
        in_flight->fetch_sub(1);
        boost::asio::post(pending->timer.get_executor(), [pending, r = std::move(r)]() mutable {
            pending->result = std::move(r);
            // Cancelling wakes the waiter early; the result is set first so that the waiter finds
            // it.
            pending->timer.cancel();
        });
    });
    auto wait = boost::asio::co_spawn(
        pending->timer.get_executor(),
        [pending]() -> core::Task<std::vector<models::IpAddr>> {
            // If the result came before the wait began, the cancel had nothing to wake, and
            // waiting now would last until the deadline.
            if (!pending->result) {
                boost::system::error_code ec;
                // redirect_error puts the cancellation into ec; without it the normal, early end
                // of the wait would throw.
                co_await pending->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            }
            if (!pending->result || pending->result->kind != models::LookupResult::Kind::Found)
                co_return std::vector<models::IpAddr>{};
            co_return std::move(pending->result->addrs);
        },
        boost::asio::use_awaitable);
    const auto found = co_await std::move(wait);
    co_return finish(std::move(p), found, policy_);
}

}  // namespace ovik::extensions
