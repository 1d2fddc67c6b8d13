#pragma once
// The provider proxy: a phone's provider request made by the desktop with the desktop's key
// (the page says which configured provider owns the address, and its key), the phone's own
// credential headers dropped, the answer streamed back. With a relay id the answer is kept in
// a relay buffer that the phone can resume from an offset and releases when done.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "remote/relay/relay.hpp"
#include "remote/provider/relay_buffers.hpp"
#include "remote/remote.hpp"
#include "remote/serving/remote_request.hpp"

namespace ovik::remote {

inline constexpr std::string_view kNotConfiguredProvider = "That address isn't one of your configured providers.";

struct ProviderFetchBody {
    std::string url;
    std::map<std::string, std::string> headers;
    std::string body;
    std::optional<std::string> method;
    std::optional<std::string> auth_header;
    std::optional<std::string> resume_id;
    std::optional<nlohmann::json> reply;
};
// Nothing for a body that is not one (a listed key twice included).
std::optional<ProviderFetchBody> provider_fetch_body(std::string_view text);

struct RelayRef {
    std::string id;
    std::uint64_t from = 0;
};
std::optional<RelayRef> relay_ref(std::string_view text);

// The page's key answer: surrounding double quotes dropped, "null" as no key.
std::string provider_key_from(std::string_view payload);
// The provider's content type when it is plain text (tab, space to '~'), else
// "application/json".
std::string proxied_content_type(const std::optional<std::string>& value);

struct ProxyContext {
    core::Runtime* rt = nullptr;
    core::HttpEngine* http = nullptr;
    std::shared_ptr<RemoteShared> shared;
    std::shared_ptr<RelayBuffers> buffers;
    RelayTimeouts limits;
};

core::Task<HttpReply> provider_fetch_route(ProxyContext ctx, HttpRequest req);
core::Task<HttpReply> provider_resume_route(ProxyContext ctx, HttpRequest req);
HttpReply provider_release_route(ProxyContext ctx, const HttpRequest& req);

}  // namespace ovik::remote
