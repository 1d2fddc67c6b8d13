/*
 * Relays a page's HTTP request to a configured provider and streams the reply back as channel
 * messages. provider_fetch_native registers the request id, checks the URL against the provider
 * stores on the blocking pool, settles method, headers and body, then hands over to
 * native_fetch_stream. That coroutine follows redirects itself, one HttpStream per hop, so that
 * policy and header removal apply between hops. The registry and the stream share an abort signal:
 * taking an entry out of the registry destroys its sender, which ends the request.
 */
#include "models/native_fetch.hpp"

#include <algorithm>
#include <chrono>
#include <span>

#include <nlohmann/json.hpp>

#include "core/app_version.hpp"
#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "core/utf8.hpp"
#include "models/download_client.hpp"
#include "models/request_body.hpp"
#include "models/url_parts.hpp"
#include "storage/settings_store.hpp"

namespace ovik::models {
namespace {

using Json = nlohmann::json;

// The one time limit native_fetch_stream sets; it bounds connecting, not the length of a streamed
// reply.
constexpr std::chrono::seconds kConnectTimeout{30};

// The characters HTTP allows in a method or header name. Space, colon and line breaks fall
// outside.
bool is_tchar(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The empty test is needed because all_of is true of an empty range.
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

// Visible ASCII, space and tab: what a header value may hold.
bool is_plain_value(std::string_view s) {
    // Line breaks, other control characters and bytes from 0x80 up fail; an empty value passes.
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

// Trailing "/" removed, ASCII lower case.
std::string base_path_of(const UrlParts& u) {
    // Makes paths comparable: "/V1/" becomes "/v1", and "/" becomes empty, which admits() reads as
    // the whole origin.
    std::string p = core::ascii_lower(u.path);
    while (!p.empty() && p.back() == '/') p.pop_back();
    return p;
}

// `target_path` must already be lower case, as the base path is. A base of "/v1" admits "/v1" and
// "/v1/chat" but not "/v10": the character after the prefix must be a slash.
bool admits(const UrlParts& base, const UrlParts& target, const std::string& target_path) {
    if (!same_origin(base, target)) return false;
    const std::string bp = base_path_of(base);
    if (bp.empty() || target_path == bp) return true;
    return target_path.size() > bp.size() && target_path.starts_with(bp) && target_path[bp.size()] == '/';
}

// Other 3xx answers, such as 304, are relayed to the page like an ordinary reply.
bool is_followed_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

Json error_message(const std::string& text) { return Json{{"t", "error"}, {"message", text}}; }

}  // namespace

// ---- registry ----

std::shared_ptr<AbortSignal> NativeFetchRegistry::add(const std::string& id) {
    auto signal = std::make_shared<AbortSignal>();
    AbortSender replaced;
    {
        std::lock_guard lock(mutex_);
        // One lookup both finds and claims the slot. An old sender is moved out first, so that
        // assigning the new one does not fire it under the lock.
        auto [it, fresh] = entries_.try_emplace(id);
        if (!fresh) replaced = std::move(it->second);
        it->second = AbortSender(signal);
    }
    // `replaced` fires here, outside the lock.
    return signal;
}

void NativeFetchRegistry::remove(const std::string& id) {
    // The extracted node outlives the lock, so the sender fires after the mutex is free. An
    // unknown id leaves the node empty and nothing happens.
    std::map<std::string, AbortSender>::node_type taken;
    {
        std::lock_guard lock(mutex_);
        taken = entries_.extract(id);
    }
}

void NativeFetchRegistry::clear() {
    // The swap empties the registry under the lock and the senders fire after it. Requests that
    // then end call remove() and find no entry.
    std::map<std::string, AbortSender> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(entries_);
    }
}

bool NativeFetchRegistry::contains(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(id);
}

// ---- URL acceptance ----

bool provider_url_check(std::string_view store_value, std::string_view url) {
    auto target = parse_url(core::trim_unicode_space(url));
    if (!target || !target->is_http()) return false;
    // Lowered once here, since admits() compares it with each base URL in turn.
    const std::string target_path = core::ascii_lower(target->path);

    // Text that does not parse gives a discarded value, neither array nor object, so that store
    // admits nothing.
    const Json doc = core::json_read_strict_or_discarded(store_value, core::JsonRepeats::LaterWins);
    const Json* list = nullptr;
    // Two shapes are accepted: a bare array of providers, or an object holding one under
    // "providers".
    if (doc.is_array()) {
        list = &doc;
    } else if (doc.is_object()) {
        if (auto it = doc.find("providers"); it != doc.end() && it->is_array()) list = &*it;
    }
    if (list == nullptr) return false;

    // Entries and members of the wrong type are passed over, so one malformed provider does not
    // hide the others.
    for (const Json& entry : *list) {
        if (!entry.is_object()) continue;
        for (const char* member : {"baseUrl", "ttsBaseUrl", "sttBaseUrl"}) {
            auto it = entry.find(member);
            if (it == entry.end() || !it->is_string()) continue;
            auto base = parse_url(core::trim_unicode_space(it->get_ref<const std::string&>()));
            if (base && admits(*base, *target, target_path)) return true;
        }
    }
    return false;
}

// ---- the request ----

ProviderRequest build_provider_request(const std::string& url, const std::optional<std::string>& method,
                                       const std::map<std::string, std::string>& headers, std::string body,
                                       bool strip_credentials) {
    curl_global_once();  // the one way building the client can fail
    ProviderRequest r;
    r.url = url;
    r.user_agent = "qel-vode/" + core::app_version();
    // POST stands when the page gives no method or one that is not a token: " get " becomes GET,
    // while "ge t" stays POST.
    r.method = "POST";
    if (method) {
        std::string m(core::trim_unicode_space(*method));
        std::transform(m.begin(), m.end(), m.begin(), [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
        if (is_token(m)) r.method = m;
    }
    // GET and HEAD leave the body absent; other methods carry one even when it is empty.
    if (r.method != "GET" && r.method != "HEAD") r.body = std::move(body);
    for (const auto& [name, value] : headers) {
        if (strip_credentials && (core::ascii_iequal(name, "authorization") || core::ascii_iequal(name, "x-api-key"))) continue;
        // Only the first bad header sets the mark. The request is still built, and
        // native_fetch_stream reports the text before it connects.
        if (!r.invalid && (!is_token(name) || !is_plain_value(value))) r.invalid = "builder error";
        r.headers.emplace_back(name, value);
    }
    return r;
}

// The only cross-origin hop followed is the upgrade of http to https on one host.
void drop_credentials_across(const UrlParts& from, const UrlParts& to, HeaderPairs& headers) {
    // Going from http to https on default ports changes 80 to 443, so the headers below are
    // dropped although the host is the same.
    if (from.host == to.host && from.effective_port == to.effective_port) return;
    std::erase_if(headers, [](const auto& h) {
        for (const char* name : {"authorization", "cookie", "cookie2", "proxy-authorization", "www-authenticate"})
            if (core::ascii_iequal(h.first, name)) return true;
        return false;
    });
}

// Stop is not an error: the caller then relays the redirect answer itself. `visited` includes the
// first URL, so sizes 1 to 9 allow nine redirects and the tenth, at size 10, stops. An empty list
// has no last URL to compare with.
Redirect provider_redirect_policy(std::string_view next, std::span<const std::string> visited) {
    if (visited.size() < 1 || visited.size() > 9) return Redirect::Stop;
    auto to = parse_url(next);
    auto from = parse_url(visited.back());
    if (!to || !from) return Redirect::Stop;
    if (same_origin(*from, *to)) return Redirect::Follow;
    // The upgrade counts only when the new URL names no port.
    if (from->scheme == "http" && to->scheme == "https" && from->host == to->host && !to->port)
        return Redirect::Follow;
    return Redirect::Stop;
}

// ---- streaming ----

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http outlives the runtime's tasks
core::Task<void> native_fetch_stream(core::HttpEngine& http, ProviderRequest request, ipc::Channel channel,
                                     std::shared_ptr<AbortSignal> abort) {
    const std::stop_token root = http.runtime().stop_token();
    // A message the channel refuses means the page has gone: stop without another word.
    auto send = [&](auto message) {
        // False means either cancelled or refused by the channel; both tell the caller to stop.
        if ((abort && abort->fired()) || root.stop_requested()) return false;
        return channel.send(std::move(message));
    };
    if (abort && abort->fired()) co_return;
    auto first = parse_url(request.url);
    if (request.invalid || !first) {
        // From here on failures travel as channel messages, not exceptions. The fallback text
        // covers a URL that does not parse.
        send(error_message(request.invalid.value_or("builder error")));
        co_return;
    }

    UrlParts current = *first;
    std::vector<std::string> visited{current.url};
    std::string method = request.method;
    std::optional<std::string> body = request.body;
    HeaderPairs headers = request.headers;

    // Each pass sends one hop. A followed redirect starts the next pass; every other outcome
    // leaves the coroutine.
    for (;;) {
        TransferSpec spec;
        spec.method = method;
        spec.url = current.url;
        // Headers and body are copied, not moved, because a 307 or 308 sends them again on the
        // next hop.
        spec.headers = headers;
        spec.body = body;
        spec.user_agent = request.user_agent;
        spec.connect_timeout = kConnectTimeout;
        HttpStream stream(http, std::move(spec), abort);

        const auto head = co_await stream.wait_head();
        if (head == HttpStream::Step::Aborted) co_return;
        if (head != HttpStream::Step::Ready) {
            send(error_message("error sending request for url (" + current.url + ")"));
            co_return;
        }

        if (is_followed_status(stream.status())) {
            auto location = stream.header("location");
            // A Location that is missing, holds unusual bytes or does not resolve gives nothing,
            // and the redirect goes to the page as the reply.
            auto next = location && is_plain_value(*location) ? resolve_url(current, *location) : std::nullopt;
            if (next && provider_redirect_policy(next->url, visited) == Redirect::Follow) {
                // 307 and 308 skip this block and keep method and body.
                if (stream.status() <= 303) {
                    // 301, 302 and 303 go on as a GET without the body.
                    if (method != "GET" && method != "HEAD") method = "GET";
                    body.reset();
                    // These headers describe the body just removed and would be false without it.
                    std::erase_if(headers, [](const auto& h) {
                        return core::ascii_iequal(h.first, "content-type") || core::ascii_iequal(h.first, "content-length") ||
                               core::ascii_iequal(h.first, "transfer-encoding");
                    });
                }
                // Must run before `current` is replaced, since it compares the old hop with the
                // new one.
                drop_credentials_across(current, *next, headers);
                visited.push_back(next->url);
                current = std::move(*next);
                continue;  // this answer and its connection are dropped
            }
        }

        Json header_map = Json::object();
        // Names are lowered to one key, so when a header repeats, the last plain value wins.
        for (const auto& [name, value] : stream.headers())
            if (is_plain_value(value)) header_map[core::ascii_lower(name)] = value;
        // The head goes out before any data and for error statuses too; judging the status is left
        // to the page.
        if (!send(Json{{"t", "head"}, {"status", stream.status()}, {"headers", std::move(header_map)}})) co_return;

        std::string piece;
        for (;;) {
            const auto step = co_await stream.next_piece(piece);
            switch (step) {
                case HttpStream::Step::Piece: {
                    // The bytes' base64 text is written once, straight into the message.
                    const auto* p = reinterpret_cast<const std::uint8_t*>(piece.data());
                    std::string text;
                    // The fixed text takes 21 characters, within the 24 allowed, and base64 takes
                    // 4 for each 3 bytes begun: a 10-byte piece needs (12 / 3) * 4 = 16. Base64
                    // holds no character that JSON must escape, so it can be written in directly.
                    text.reserve(24 + (piece.size() + 2) / 3 * 4 + ipc::kJsonTextRoom);
                    text += R"({"t":"data","b64":")";
                    core::base64_append(text, {p, piece.size()});
                    text += "\"}";
                    if (!send(ipc::JsonText{std::move(text)})) co_return;
                    break;
                }
                case HttpStream::Step::End: send(Json{{"t", "end"}}); co_return;
                // This can follow data already sent, so the page may hold part of a body when it
                // arrives.
                case HttpStream::Step::Failed: send(error_message("error decoding response body")); co_return;
                default: co_return;  // aborted
            }
        }
    }
}

// ---- the commands ----

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, http, registry, vault, db outlive the runtime's tasks
core::Task<void> provider_fetch_native(core::Runtime& rt, core::HttpEngine& http, NativeFetchRegistry& registry,
                                       vault::Vault& vault, db::Db& db, std::string id, NativeFetchReq req,
                                       ipc::Channel on_event) {
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
    const auto abort = registry.add(id);
    // Deregistered on every way out, by id alone.
    struct Deregister {
        NativeFetchRegistry& registry;
        // The id lives in the coroutine frame and is destroyed after this local, so the reference
        // stays valid in the destructor.
        const std::string& id;
        ~Deregister() { registry.remove(id); }
    } deregister{registry, id};

    // The id is registered before this check, so an abort that comes during it is seen by
    // native_fetch_stream before it connects.
    auto check = rt.run_blocking([&db, &vault, url = req.url] {
        for (std::string_view key : kProviderStores) {
            // A store without a value is passed over, and the first one that admits the URL ends
            // the search.
            const auto value = storage::settings_read(db, vault, key);
            if (value && provider_url_check(*value, url)) return true;
        }
        return false;
    });
    const bool admitted = co_await std::move(check);
    // Thrown before any message is sent, so the refusal fails the command itself.
    if (!admitted) throw Error(std::string(kNotAProvider));

    // The base64 form wins when both bodies are given.
    std::string body = req.body_b64 ? decode_body_b64(*req.body_b64) : std::move(req.body);
    // False keeps the page's own authorization headers, which the provider needs.
    ProviderRequest request = build_provider_request(req.url, req.method, req.headers, std::move(body), false);
    auto stream = native_fetch_stream(http, std::move(request), std::move(on_event), abort);
    co_await std::move(stream);
}

// Removing the entry fires the signal; an id that has already finished is no error.
void provider_fetch_native_abort(NativeFetchRegistry& registry, std::string id) { registry.remove(id); }

}  // namespace ovik::models
