#include "remote/provider/provider_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ascii.hpp"
#include "core/json_strict.hpp"
#include "core/utf8.hpp"
#include "models/native_fetch.hpp"
#include "models/url_parts.hpp"
#include "remote/provider/reply_pump.hpp"
#include "core/http_message.hpp"
#include "remote/serving/sessions.hpp"

namespace ovik::remote {

namespace net = boost::asio;
using Json = nlohmann::json;

namespace {

constexpr std::chrono::seconds kConnectTimeout{30};

bool plain_header_text(std::string_view v) {
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    return true;
}

bool optional_text(const Json& obj, const char* key, std::optional<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// The provider's body as it arrives: no copy kept; a phone that goes away ends it.
class DirectBody : public ReplyStream {
public:
    explicit DirectBody(std::unique_ptr<models::HttpStream> s) : s_(std::move(s)) {}
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): piece is the awaiting caller's, which awaits this where it is made
    core::Task<Step> next(std::string& piece) override {
        auto step_task = s_->next_piece(piece);
        const auto step = co_await std::move(step_task);
        if (step == models::HttpStream::Step::Piece) co_return Step::Piece;
        co_return step == models::HttpStream::Step::End ? Step::End : Step::Abort;
    }

private:
    std::unique_ptr<models::HttpStream> s_;
};

// A relay buffer read from an offset: what is there, then each append as it comes, until
// the finish; a buffer that goes (released, evicted, swept) cuts the reply.
class BufferBody : public ReplyStream {
public:
    BufferBody(std::shared_ptr<RelayBuffers> b, RelayHandle h, std::size_t from) : b_(std::move(b)), h_(std::move(h)), offset_(from) {}
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): piece is the awaiting caller's, which awaits this where it is made
    core::Task<Step> next(std::string& piece) override {
        auto executor = co_await net::this_coro::executor;
        bool first = false;
        if (!timer_) {
            first = true;
            timer_ = std::make_shared<net::steady_timer>(executor);
            // Posted to the reader's own strand: it runs once the reader waits.
            waker_ = std::make_shared<std::function<void()>>([executor, weak = std::weak_ptr<net::steady_timer>(timer_)] {
                net::post(executor, [weak] {
                    if (auto t = weak.lock()) t->cancel();
                });
            });
        }
        for (;;) {
            auto r = b_->read(h_, offset_, first ? waker_ : nullptr);
            first = false;
            switch (r.kind) {
                case RelayBuffers::Read::Gone: co_return Step::Abort;  // "reply buffer gone"
                case RelayBuffers::Read::End: co_return Step::End;
                case RelayBuffers::Read::Bytes:
                    offset_ += r.bytes.size();
                    piece = std::move(r.bytes);
                    co_return Step::Piece;
                case RelayBuffers::Read::Wait: break;
            }
            // Woken by the next change; the limit only guards against a lost wake-up.
            timer_->expires_after(std::chrono::seconds(15));
            co_await timer_->async_wait(net::as_tuple(net::use_awaitable));
        }
    }

private:
    std::shared_ptr<RelayBuffers> b_;
    RelayHandle h_;
    std::size_t offset_;
    std::shared_ptr<net::steady_timer> timer_;
    std::shared_ptr<std::function<void()>> waker_;
};

HttpReply streamed(unsigned status, std::string content_type, std::shared_ptr<ReplyStream> body) {
    HttpReply r;
    r.status = status;
    r.headers = {{"content-type", std::move(content_type)}, {"cache-control", "no-store"}};
    r.stream = std::move(body);
    return r;
}

bool followed_status(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Sends the request, following the redirects the provider policy allows; the stream with its
// final head, or the client's description of the failure.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http outlives the runtime's tasks
core::Task<std::variant<std::unique_ptr<models::HttpStream>, std::string>> send_provider(core::HttpEngine& http,
                                                                                         models::ProviderRequest request,
                                                                                         std::chrono::seconds idle) {
    using Result = std::variant<std::unique_ptr<models::HttpStream>, std::string>;
    if (request.invalid) co_return Result{*request.invalid};
    auto first = models::parse_url(request.url);
    if (!first) co_return Result{std::string("builder error")};
    models::UrlParts current = *first;
    std::vector<std::string> visited{current.url};
    std::string method = request.method;
    std::optional<std::string> body = request.body;
    models::HeaderPairs headers = request.headers;
    for (;;) {
        models::TransferSpec spec;
        spec.method = method;
        spec.url = current.url;
        spec.headers = headers;
        spec.body = body;
        spec.user_agent = request.user_agent;
        spec.connect_timeout = kConnectTimeout;
        spec.idle_timeout = idle;
        auto stream = std::make_unique<models::HttpStream>(http, std::move(spec));
        auto head_task = stream->wait_head();
        const auto head = co_await std::move(head_task);
        if (head != models::HttpStream::Step::Ready) co_return Result{"error sending request for url (" + current.url + ")"};
        if (followed_status(stream->status())) {
            auto location = stream->header("location");
            auto next = location && plain_header_text(*location) ? models::resolve_url(current, *location) : std::nullopt;
            if (next && models::provider_redirect_policy(next->url, visited) == models::Redirect::Follow) {
                if (stream->status() <= 303) {
                    if (method != "GET" && method != "HEAD") method = "GET";
                    body.reset();
                    std::erase_if(headers, [](const auto& h) {
                        return core::ascii_iequal(h.first, "content-type") || core::ascii_iequal(h.first, "content-length") ||
                               core::ascii_iequal(h.first, "transfer-encoding");
                    });
                }
                models::drop_credentials_across(current, *next, headers);
                visited.push_back(next->url);
                current = std::move(*next);
                continue;
            }
        }
        co_return Result{std::move(stream)};
    }
}

}  // namespace

std::optional<ProviderFetchBody> provider_fetch_body(std::string_view text) {
    static constexpr std::string_view kListed[] = {"url", "headers", "body", "method", "auth_header", "resume_id", "reply"};
    std::vector<std::string> seen;
    bool twice = false, too_deep = false;
    // A listed member named twice refuses the body, any other repeat keeps its later value; a
    // level past the strict reader's limit is left unbuilt and refuses it too.
    const Json j = Json::parse(
        text,
        [&](int depth, Json::parse_event_t event, Json& parsed) {
            const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
            if (opens && depth >= core::kStrictJsonDepth) {
                too_deep = true;
                return false;
            }
            if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
                const auto& k = parsed.get_ref<const std::string&>();
                if (std::find(std::begin(kListed), std::end(kListed), k) != std::end(kListed)) {
                    if (std::find(seen.begin(), seen.end(), k) != seen.end()) twice = true;
                    seen.push_back(k);
                }
            }
            return true;
        },
        false);
    if (twice || too_deep || !j.is_object()) return std::nullopt;
    ProviderFetchBody b;
    auto url = j.find("url");
    auto body = j.find("body");
    if (url == j.end() || !url->is_string() || body == j.end() || !body->is_string()) return std::nullopt;
    b.url = url->get<std::string>();
    b.body = body->get<std::string>();
    if (auto h = j.find("headers"); h != j.end()) {
        if (!h->is_object()) return std::nullopt;
        for (const auto& [name, value] : h->items()) {
            if (!value.is_string()) return std::nullopt;
            b.headers[name] = value.get<std::string>();
        }
    }
    if (!optional_text(j, "method", b.method) || !optional_text(j, "auth_header", b.auth_header) ||
        !optional_text(j, "resume_id", b.resume_id))
        return std::nullopt;
    if (auto r = j.find("reply"); r != j.end() && !r->is_null()) b.reply = *r;
    return b;
}

std::optional<RelayRef> relay_ref(std::string_view text) {
    const Json j = core::json_read_strict_or_discarded(text);
    if (!j.is_object()) return std::nullopt;
    auto id = j.find("id");
    if (id == j.end() || !id->is_string()) return std::nullopt;
    RelayRef r{id->get<std::string>(), 0};
    if (auto from = j.find("from"); from != j.end()) {
        if (!from->is_number_unsigned()) return std::nullopt;
        r.from = from->get<std::uint64_t>();
    }
    return r;
}

std::string provider_key_from(std::string_view payload) {
    while (!payload.empty() && payload.front() == '"') payload.remove_prefix(1);
    while (!payload.empty() && payload.back() == '"') payload.remove_suffix(1);
    return payload == "null" ? std::string() : std::string(payload);
}

std::string proxied_content_type(const std::optional<std::string>& value) {
    return value && plain_header_text(*value) ? *value : std::string("application/json");
}

core::Task<HttpReply> provider_fetch_route(ProxyContext ctx, HttpRequest req) {
    if (auto refused = utf8_body_input(req)) co_return std::move(*refused);
    if (req.body.size() > kRemoteBodyLimit) co_return error_reply(413, "too large");
    auto env = provider_fetch_body(req.body);
    if (!env) co_return error_reply(400, "bad request");
    if (env->resume_id && !relay_id_ok(*env->resume_id)) env->resume_id.reset();

    auto ask = relay_to_page(ctx.shared, "__provider_secret_for_url", Json{{"url", env->url}}, ctx.limits.key);
    const RelayOutcome owner = co_await std::move(ask);
    if (!owner.answered || !owner.ok) co_return error_reply(403, std::string(kNotConfiguredProvider));
    const std::string key = provider_key_from(owner.payload);

    models::ProviderRequest request = models::build_provider_request(env->url, env->method, env->headers, std::move(env->body), true);
    if (!key.empty()) {
        if (env->auth_header && core::ascii_iequal(*env->auth_header, "x-api-key"))
            request.headers.emplace_back("x-api-key", key);
        else
            request.headers.emplace_back("Authorization", "Bearer " + key);
        if (!request.invalid && !plain_header_text(key)) request.invalid = "builder error";
    }
    const bool buffered = env->resume_id.has_value();
    auto send = send_provider(*ctx.http, std::move(request), buffered ? ctx.limits.pump_idle : std::chrono::seconds(0));
    auto sent = co_await std::move(send);
    if (auto* failure = std::get_if<std::string>(&sent)) co_return error_reply(502, *failure);
    auto stream = std::move(std::get<0>(sent));
    const unsigned status = static_cast<unsigned>(stream->status());
    const std::string type = proxied_content_type(stream->header("content-type"));

    if (buffered && status >= 200 && status <= 299) {
        if (auto handle = ctx.buffers->open(*env->resume_id, type, status, env->reply, ctx.shared->now())) {
            ctx.rt->spawn_on(ctx.rt->make_strand(), "remote reply pump",
                             reply_pump(*ctx.rt, ctx.buffers, *handle, std::move(stream), ctx.shared, ctx.limits));
            co_return streamed(status, type, std::make_shared<BufferBody>(ctx.buffers, *handle, 0));
        }
    }
    co_return streamed(status, type, std::make_shared<DirectBody>(std::move(stream)));
}

core::Task<HttpReply> provider_resume_route(ProxyContext ctx, HttpRequest req) {
    if (auto refused = utf8_body_input(req)) co_return std::move(*refused);
    auto ref = relay_ref(req.body);
    if (!ref) co_return error_reply(400, "bad request");
    const auto look = ctx.buffers->resume(ref->id, ref->from, ctx.shared->now());
    switch (look.outcome) {
        case RelayBuffers::Resume::Unknown: co_return json_store_reply(404, Json{{"state", "unknown"}});
        case RelayBuffers::Resume::Saved: co_return json_store_reply(409, Json{{"state", "saved"}});
        case RelayBuffers::Resume::BadOffset: co_return error_reply(400, "bad offset");
        case RelayBuffers::Resume::Ok: break;
    }
    co_return streamed(200, look.content_type, std::make_shared<BufferBody>(ctx.buffers, look.handle, ref->from));
}

HttpReply provider_release_route(ProxyContext ctx, const HttpRequest& req) {
    if (auto refused = utf8_body_input(req)) return std::move(*refused);
    auto ref = relay_ref(req.body);
    if (!ref) return empty_reply(400);
    ctx.buffers->release(ref->id);
    return empty_reply(204);
}

}  // namespace ovik::remote
