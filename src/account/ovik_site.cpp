/*
 * Carries the app's requests to the companion site: sign-in and session calls, the recovery copy
 * of a vault's key, and the card and bundle routes. A call checks the given base address against
 * the configured site, builds a request, sends it and turns the status into either the body text
 * or an error. The recovery calls that reach the site run the copy-gone guard first, so a vault
 * whose copy is known gone sends nothing. The card and bundle calls instead hand the HTTP status
 * back to the caller inside a JSON record.
 */
#include "account/ovik_site.hpp"

#include "account/ovik_delete.hpp"
#include "account/site_route.hpp"
#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/http_fetch.hpp"
#include "core/json_strict.hpp"
#include "core/percent_encode.hpp"
#include "core/utf8.hpp"
#include "vault/recovery_wrap.hpp"
#include "vault/wipe_guard.hpp"

namespace ovik::account {
namespace {

using Json = nlohmann::json;
// The usual limit for send; ovik_fetch_me passes a shorter one of 20 seconds.
constexpr std::chrono::seconds kSiteTimeout{25};

bool ok(long s) { return s >= 200 && s <= 299; }

Json parse(const std::string& text) { return core::json_read_strict_or_discarded(text); }

core::FetchRequest json_post(std::string url, const Json& body) {
    core::FetchRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.emplace_back("content-type", "application/json");
    r.body = body.dump();
    return r;
}

core::FetchRequest bearer_get(std::string url, const std::string& token) {
    core::FetchRequest r;
    r.url = std::move(url);
    r.headers.emplace_back("Authorization", "Bearer " + token);
    return r;
}

// The whole answer; no answer throws its own text, or with its causes.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http outlives the runtime's tasks
core::Task<core::FetchOutcome> send(core::HttpEngine& http, core::FetchRequest r, bool with_causes,
                                    std::chrono::seconds timeout = kSiteTimeout) {
    // An HTTP error status still counts as answered and is returned, so callers have to test the
    // status themselves.
    auto fetch = core::http_fetch(http, std::move(r), timeout);
    core::FetchOutcome out = co_await std::move(fetch);
    if (!out.answered) throw Error(with_causes ? out.error_chain : out.error);
    co_return out;
}

// Throws when the body could not be read in full. Callers that use it before testing the status
// report that read error even when the status was an error too.
std::string body_text(const core::FetchOutcome& out) {
    if (out.body_error) throw Error(*out.body_error);
    return core::utf8_lossy(out.body);
}

std::string query_vault(const std::string& url, const std::string& vault_id) {
    // Encoding keeps characters such as '&' or '#' in an id from ending the parameter early.
    return url + "?vaultId=" + core::url_percent_encode(vault_id);
}

// The prefix has to end in an open "(HTTP ": "upload failed (HTTP " with 500 gives "upload failed
// (HTTP 500)".
std::string status_text(const char* prefix, long status) { return prefix + std::to_string(status) + ")"; }

}  // namespace

// Trailing slashes are dropped before the comparison, so the site's base with two slashes added
// still matches. This needs a configured base without a trailing slash, or nothing could equal it.
// The path is joined to the configured base, not to the caller's text.
std::string ovik_api_base_check(const core::CompanionSite& site, std::string base_url, std::string_view path) {
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    if (base_url.empty() || base_url != site.api_base) throw Error("Not the OVIK site.");
    return site.api_base + std::string(path);
}

std::string ovik_status_error(const core::CompanionSite& site, long status, std::string_view body) {
    // Only a JSON object makes a 401 or 403 an expired session. The same status with an HTML page,
    // as a proxy might send, is reported as the site not answering, so the user is not told that
    // the session ended.
    if (status == 401 || status == 403) {
        const Json doc = core::json_read_strict_or_discarded(body);
        if (doc.is_object()) return "session expired (HTTP " + std::to_string(status) + ")";
    }
    return site.domain + " didn't answer (status " + std::to_string(status) + ")";
}

core::Task<std::string> ovik_login(SiteCtx c, std::string base_url, std::string email_or_username, std::string password) {
    // Declared before the base check, so the guard is already in place if that check throws.
    vault::WipeGuard guard(password);
    const std::string url = ovik_api_base_check(c.site, base_url, "/auth/login");
    auto sent = send(c.http, json_post(url, Json{{"client", "desktop"}, {"emailOrUsername", email_or_username}, {"password", password}}), false);
    core::FetchOutcome out = co_await std::move(sent);
    const std::string body = body_text(out);
    if (ok(out.status)) co_return body;
    const Json doc = parse(body);
    // The site's own message is preferred; the general text with the status is used when the body
    // has no string in "message".
    if (doc.is_object() && doc.contains("message") && doc["message"].is_string()) throw Error(doc["message"].get<std::string>());
    throw Error(status_text("sign-in failed (HTTP ", out.status));
}

core::Task<std::string> ovik_refresh(SiteCtx c, std::string base_url, std::string refresh_token) {
    const std::string url = ovik_api_base_check(c.site, base_url, "/auth/refresh");
    auto sent = send(c.http, json_post(url, Json{{"refreshToken", refresh_token}}), false);
    core::FetchOutcome out = co_await std::move(sent);
    // The body is read before the status is judged because the error text depends on it as well:
    // ovik_status_error looks for a JSON object there.
    const std::string body = body_text(out);
    if (ok(out.status)) co_return body;
    throw Error(ovik_status_error(c.site, out.status, body));
}

// Signing out is best effort. An empty token or a base that does not match ends quietly, and the
// outcome of the request is dropped, so a site that does not answer raises no error here.
core::Task<void> ovik_logout(SiteCtx c, std::string base_url, std::string refresh_token) {
    if (refresh_token.empty()) co_return;
    std::string url;
    try {
        url = ovik_api_base_check(c.site, base_url, "/auth/logout");
    } catch (const std::exception&) {
        co_return;
    }
    core::FetchRequest r = json_post(url, Json{{"refreshToken", refresh_token}});
    // Nothing in the answer's body is used.
    r.head_only = true;
    auto fetch = core::http_fetch(c.http, std::move(r), kSiteTimeout);
    co_await std::move(fetch);
}

core::Task<std::string> ovik_fetch_me(SiteCtx c, std::string base_url, std::string token) {
    const std::string url = ovik_api_base_check(c.site, base_url, "/auth/me");
    // true puts the whole chain of causes into the error when no answer comes; sign-in and refresh
    // pass false and show the short text.
    auto sent = send(c.http, bearer_get(url, token), true, std::chrono::seconds(20));
    core::FetchOutcome out = co_await std::move(sent);
    const std::string body = body_text(out);
    if (ok(out.status)) co_return body;
    throw Error(status_text("session invalid (HTTP ", out.status));
}

core::Task<std::string> ovik_list_recovery_vaults(SiteCtx c, std::string base_url, std::string token) {
    const std::string url = ovik_api_base_check(c.site, base_url, "/auth/recovery-vaults");
    auto sent = send(c.http, bearer_get(url, token), true);
    core::FetchOutcome out = co_await std::move(sent);
    const std::string body = body_text(out);
    if (!ok(out.status)) throw Error(status_text("list recovery vaults failed (HTTP ", out.status));
    co_return body;
}

core::Task<std::string> ovik_get_recovery_secret(RecoveryCtx c, std::string base_url, std::string token, std::string vault_id) {
    // The guard reads a file and the vault's settings, so it runs as blocking work. It comes
    // first: if the copy is known gone, the token and vault id are not sent.
    co_await c.site.rt.run_blocking([&] { recovery_blob_case(c.data_dir, c.vault, c.db, vault_id); });
    const std::string url = ovik_api_base_check(c.site.site, base_url, "/auth/recovery-secret");
    auto sent = send(c.site.http, bearer_get(query_vault(url, vault_id), token), true);
    core::FetchOutcome out = co_await std::move(sent);
    const std::string body = body_text(out);
    // The same text as the local guard throws, so a caller sees one error whether the site or this
    // device knew that the copy was gone.
    if (out.status == 410) throw Error("ovik_copy_gone");
    if (!ok(out.status)) throw Error(status_text("recovery secret failed (HTTP ", out.status));
    const Json doc = core::json_read_strict(body);
    // An empty secret is treated like a missing one, so a caller does not get an empty string as a
    // result.
    if (doc.is_object() && doc.contains("secret") && doc["secret"].is_string() && !doc["secret"].get<std::string>().empty())
        co_return doc["secret"].get<std::string>();
    throw Error("server returned no recovery secret");
}

core::Task<std::string> ovik_get_recovery_blob(RecoveryCtx c, std::string base_url, std::string token, std::string vault_id) {
    co_await c.site.rt.run_blocking([&] { recovery_blob_case(c.data_dir, c.vault, c.db, vault_id); });
    const std::string url = ovik_api_base_check(c.site.site, base_url, "/auth/recovery-blob");
    core::FetchRequest r = bearer_get(query_vault(url, vault_id), token);
    auto sent = send(c.site.http, std::move(r), true);
    core::FetchOutcome out = co_await std::move(sent);
    // No copy is a normal result here, given as an empty string. It is decided before the body is
    // read, so a damaged 404 body does not matter.
    if (out.status == 404) co_return std::string();
    const std::string body = body_text(out);
    if (out.status == 410) throw Error("ovik_copy_gone");
    if (!ok(out.status)) throw Error(status_text("fetch failed (HTTP ", out.status));
    const Json doc = core::json_read_strict(body);
    if (doc.is_object() && doc.contains("blob") && doc["blob"].is_string()) co_return doc["blob"].get<std::string>();
    // A successful answer without a string in "blob" gives the same empty string as a 404, so
    // callers cannot tell the two apart.
    co_return std::string();
}

core::Task<std::string> ovik_put_recovery_blob(RecoveryCtx c, std::string base_url, std::string token, std::string blob,
                                               std::string vault_id) {
    // The guard covers uploads too: after a delete was recorded, this call cannot put the copy
    // back on the site.
    co_await c.site.rt.run_blocking([&] { recovery_blob_case(c.data_dir, c.vault, c.db, vault_id); });
    const std::string url = ovik_api_base_check(c.site.site, base_url, "/auth/recovery-blob");
    nlohmann::ordered_json body;
    body["blob"] = blob;
    body["vaultId"] = vault_id;
    core::FetchRequest r;
    r.method = "PUT";
    r.url = url;
    r.headers = {{"Authorization", "Bearer " + token}, {"content-type", "application/json"}};
    r.body = body.dump();
    auto sent = send(c.site.http, std::move(r), false);
    core::FetchOutcome out = co_await std::move(sent);
    const std::string text = body_text(out);
    if (out.status == 410) throw Error("ovik_copy_gone");
    if (!ok(out.status)) throw Error(status_text("upload failed (HTTP ", out.status));
    co_return text;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, vault outlive the runtime's tasks
core::Task<void> ovik_recovery_import(core::Runtime& rt, vault::Vault& vault, std::string blob_json, std::string ovik_password) {
    // The lambda refers to the coroutine's own parameters, which stay alive until the awaited work
    // ends. The password guard sits inside it, so it ends with the blocking work, also when
    // opening the copy throws.
    co_await rt.run_blocking([&] {
        vault::WipeGuard guard(ovik_password);
        // The last argument is the error text for a password that does not open the copy.
        vault::recovery_blob_open(vault, blob_json, ovik_password, "incorrect OVIK password");
    });
}

core::Task<std::string> ovik_site_request(SiteCtx c, std::string base_url, std::string method, std::string path,
                                          std::optional<std::string> token, std::optional<std::string> body,
                                          std::optional<std::string> client_header, std::optional<bool> binary) {
    // The route is checked before the base and the method, so a path outside the card and bundle
    // routes fails first, whatever the other arguments are.
    if (!ovik_site_route_check(method, path)) throw Error("Not an OVIK card or bundle route.");
    const std::string url = ovik_api_base_check(c.site, base_url, path);
    if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") throw Error("Unsupported request method.");
    core::FetchRequest r;
    r.method = method;
    r.url = url;
    // An empty token or client header counts as absent, so no header without a value is sent.
    if (token && !token->empty()) r.headers.emplace_back("Authorization", "Bearer " + *token);
    if (client_header && !client_header->empty()) r.headers.emplace_back("X-OVIK-Client", *client_header);
    // Unlike the token, an empty body counts as given and still sets the content type.
    if (body) {
        r.headers.emplace_back("content-type", "application/json");
        r.body = *body;
    }
    auto sent = send(c.http, std::move(r), true);
    core::FetchOutcome out = co_await std::move(sent);
    if (out.body_error) throw Error(*out.body_error);
    nlohmann::ordered_json record;
    // Base64 is used only for a successful binary answer. With binary set, a 200 gives base64 but
    // a 404 gives text, so the caller can read the site's error message. The status is passed on
    // in the record and does not throw.
    record["body"] = ok(out.status) && binary.value_or(false) ? core::base64_encode(core::as_bytes(out.body)) : core::utf8_lossy(out.body);
    record["status"] = out.status;
    co_return record.dump();
}

// Sends one file as a multipart form, with optional text fields beside it. The path, the token,
// the base64 text and the content type are checked before a request is built, so a bad argument
// costs no network traffic.
core::Task<std::string> ovik_card_upload(SiteCtx c, std::string base_url, std::string path, std::string token,
                                         std::string file_name, std::string png_b64,
                                         std::optional<std::map<std::string, std::string>> fields,
                                         std::optional<std::string> mime) {
    std::string part;
    // The path decides the name of the file's form part. "/bundles" has to match exactly, while a
    // path under "/cards/" must also pass ovik_path_is_safe.
    if (path == "/bundles")
        part = "bundle";
    else if (path.starts_with("/cards/") && ovik_path_is_safe(path))
        part = "cardImage";
    else
        throw Error("Not an OVIK card route.");
    if (token.empty()) throw Error("Not signed in to " + c.site.domain + ".");
    const auto bytes = core::base64_decode_checked(png_b64);
    const std::string type = mime.value_or("image/png");
    // A content type is "type/subtype" of token characters, parameters after ';' left to curl.
    const auto slash = type.find('/');
    // The slash is searched in the whole type but has to lie before the ';'. "image/png; q=1"
    // gives the essence "image/png" with the slash at 5. "text;a/b" has its slash at 6 but an
    // essence of only 4 characters, so it is refused.
    const std::string essence = type.substr(0, type.find(';'));
    auto token_chars = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$&^_.+-") ==
                                 std::string_view::npos;
    };
    if (slash == std::string::npos || slash >= essence.size() || !token_chars(std::string_view(essence).substr(0, slash)) ||
        !token_chars(std::string_view(essence).substr(slash + 1)))
        throw Error("builder error: invalid content type");
    core::FetchRequest r;
    r.method = "POST";
    r.form.push_back({part, std::string(bytes.begin(), bytes.end()), file_name, type});
    if (fields)
        for (const auto& [k, v] : *fields) r.form.push_back({k, v, std::nullopt, std::nullopt});
    r.url = ovik_api_base_check(c.site, base_url, path);
    r.headers.emplace_back("Authorization", "Bearer " + token);
    auto sent = send(c.http, std::move(r), false);
    core::FetchOutcome out = co_await std::move(sent);
    if (out.body_error) throw Error(*out.body_error);
    nlohmann::ordered_json record;
    record["body"] = core::utf8_lossy(out.body);
    // An error status is returned in the record like a success; what throws after sending is a
    // missing answer or an unreadable body.
    record["status"] = out.status;
    co_return record.dump();
}

}  // namespace ovik::account
