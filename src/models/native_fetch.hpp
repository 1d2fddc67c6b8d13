#pragma once
// The page's provider requests run natively: the same HTTP request, its reply streamed back
// over the call's channel as "head", "data"..., then "end" or "error". Only URLs under the
// base URL of a provider the user configured are reached. The command is a coroutine on the
// I/O loop: a stream costs no thread while it waits for the provider or the page.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "db/db.hpp"
#include "ipc/arg_decode.hpp"
#include "ipc/invocation.hpp"
#include "ipc/record_decode.hpp"
#include "models/abort_signal.hpp"
#include "models/http_stream.hpp"
#include "models/install_redirect.hpp"
#include "models/url_parts.hpp"
#include "vault/vault.hpp"

namespace ovik::models {

// The command's `req`: an object, or the same five values as an array in this order.
struct NativeFetchReq {
    std::string url;
    std::optional<std::string> method;
    std::map<std::string, std::string> headers;
    std::string body;
    std::optional<std::string> body_b64;
};

// The running requests by id, each with the sending half of its abort signal. A managed
// state: each application has its own.
class NativeFetchRegistry {
public:
    static constexpr std::string_view state_key = "native_fetch";

    // Registers `id`; an entry already under it is replaced, which ends that request.
    std::shared_ptr<AbortSignal> add(const std::string& id);
    // Removes the entry under `id`, whoever put it there, ending its request.
    void remove(const std::string& id);
    bool contains(const std::string& id) const;
    // Ends every running request (the program is closing).
    void clear();

private:
    mutable std::mutex mutex_;
    std::map<std::string, AbortSender> entries_;
};

// The provider settings stores the URL is checked against, in this order.
inline constexpr std::string_view kProviderStores[] = {"providers", "image_providers", "voice_providers"};
inline constexpr std::string_view kNotAProvider = "That address isn't one of your configured providers.";

// Whether one store's value (JSON text, possibly empty) admits the request URL.
bool provider_url_check(std::string_view store_value, std::string_view url);

// A request ready to send: what the page asked for, with the method and body settled.
struct ProviderRequest {
    std::string method;
    std::string url;  // exactly as the page sent it
    HeaderPairs headers;
    std::optional<std::string> body;
    std::string user_agent;
    // A header the HTTP layer refuses: sending then fails with this text.
    std::optional<std::string> invalid;
};

ProviderRequest build_provider_request(const std::string& url, const std::optional<std::string>& method,
                                       const std::map<std::string, std::string>& headers, std::string body,
                                       bool strip_credentials);

// Credentials stay with the origin they were given for: on a hop to another host or port the
// authorization and cookie headers are dropped.
void drop_credentials_across(const UrlParts& from, const UrlParts& to, HeaderPairs& headers);

// Decides each redirect: `visited` holds every URL of the request so far, the first first.
Redirect provider_redirect_policy(std::string_view next, std::span<const std::string> visited);

// Sends the request and relays its reply on `channel` until it ends, the channel stops taking
// messages, or `abort` (or the runtime's stop) fires (then nothing more is sent).
core::Task<void> native_fetch_stream(core::HttpEngine& http, ProviderRequest request, ipc::Channel channel,
                                     std::shared_ptr<AbortSignal> abort);

// The commands. The provider settings are read on the blocking pool.
core::Task<void> provider_fetch_native(core::Runtime& rt, core::HttpEngine& http, NativeFetchRegistry& registry,
                                       vault::Vault& vault, db::Db& db, std::string id, NativeFetchReq req,
                                       ipc::Channel on_event);
void provider_fetch_native_abort(NativeFetchRegistry& registry, std::string id);

}  // namespace ovik::models

namespace ovik::ipc {

template <>
struct Record<models::NativeFetchReq> {
    static constexpr std::string_view name = "NativeFetchReq";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        field::required("url", &models::NativeFetchReq::url),
        field::optional("method", &models::NativeFetchReq::method),
        field::defaulted("headers", &models::NativeFetchReq::headers),
        field::defaulted("body", &models::NativeFetchReq::body),
        field::optional("body_b64", &models::NativeFetchReq::body_b64),
    };
};

}  // namespace ovik::ipc
