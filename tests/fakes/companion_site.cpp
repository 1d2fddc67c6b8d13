/*
 * Serves the whole API from one handler: handle() looks first for a scripted answer, then tries
 * the sign-in and recovery routes in turn, and in the end echoes the request as JSON. The setters
 * and the handler share the maps under one mutex, which a request holds while it works out its
 * answer and lets go before sending it. Access tokens, refresh tokens and codes draw on one
 * counter, so their numbers depend on the order of calls. A vault's state is spread over the
 * secrets, the blobs and the gone marks, and the gone mark is looked at first.
 */
#include "fakes/companion_site.hpp"

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/sha256.hpp"
#include "fakes/json_text.hpp"

namespace ovik::fakes {
namespace {

using nlohmann::json;

// Returns the value as sent, percent escapes included, so a vault id from the query finds its map
// entry just when both are spelled alike.
std::string query_value(const std::string& query, const std::string& key) {
    std::size_t start = 0;
    while (start <= query.size()) {
        const auto amp = query.find('&', start);
        const std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const auto eq = piece.find('=');
        if (eq != std::string::npos && piece.substr(0, eq) == key) return piece.substr(eq + 1);
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return {};
}

// A plain, case-sensitive text search that takes the first hit. For `form-data; name="file";
// filename="a.png"` and "name" it cuts `"file"` at the semicolon and strips the quotes.
std::string header_param(const std::string& header, const std::string& name) {
    const auto at = header.find(name + "=");
    if (at == std::string::npos) return {};
    std::string v = header.substr(at + name.size() + 1);
    v = v.substr(0, v.find(';'));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

}  // namespace

// Walks from delimiter to delimiter; each round starts with pos on one. For boundary B the body
// reads "--B", line end, part headers, blank line, data, line end, and at last "--B--".
std::optional<std::vector<FormPart>> parse_multipart(const std::string& content_type, const std::string& body) {
    const std::string boundary = header_param(content_type, "boundary");
    if (content_type.find("multipart/form-data") == std::string::npos || boundary.empty()) return std::nullopt;
    const std::string delim = "--" + boundary;
    std::vector<FormPart> parts;
    // Text ahead of the first delimiter is skipped.
    std::size_t pos = body.find(delim);
    if (pos == std::string::npos) return std::nullopt;
    for (;;) {
        pos += delim.size();
        // The one way to succeed: a body that breaks off before the closing delimiter gives
        // nothing, even if whole parts came before.
        if (body.compare(pos, 2, "--") == 0) return parts;
        if (body.compare(pos, 2, "\r\n") != 0) return std::nullopt;
        pos += 2;
        const auto head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) return std::nullopt;
        FormPart part;
        std::string heads = body.substr(pos, head_end - pos);
        std::size_t line_start = 0;
        while (line_start < heads.size()) {
            auto eol = heads.find("\r\n", line_start);
            std::string line = heads.substr(line_start, eol == std::string::npos ? std::string::npos : eol - line_start);
            // The lower-case copy serves to recognise the header; values are cut from the original
            // line, so file names keep their case.
            std::string lower = line;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower.starts_with("content-disposition:")) {
                part.name = header_param(line, "name");
                // Set just when the parameter is present, so a file part with an empty name can be
                // told from a plain field.
                if (line.find("filename=") != std::string::npos) part.file_name = header_param(line, "filename");
            } else if (lower.starts_with("content-type:")) {
                // 13 is the length of "content-type:".
                std::string v = line.substr(13);
                while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                part.content_type = v;
            }
            if (eol == std::string::npos) break;
            line_start = eol + 2;
        }
        const auto data_start = head_end + 4;
        // The line end before a delimiter belongs to the delimiter: "ab", line end, "--B" yields
        // two bytes of data. Searching for both together also lets the data hold line ends of its
        // own.
        const auto next = body.find("\r\n" + delim, data_start);
        if (next == std::string::npos) return std::nullopt;
        part.data = body.substr(data_start, next - data_start);
        parts.push_back(std::move(part));
        // Steps over that line end, so pos is on the delimiter again as the loop expects.
        pos = next + 2;
    }
}

FakeCompanionSite::FakeCompanionSite() {
    server_.route("*", "/api/*", [this](const ReceivedRequest& r, HttpReply& reply) { handle(r, reply); });
}

core::CompanionSite FakeCompanionSite::endpoints() const { return core::CompanionSite{api_base(), "ovikhub.test"}; }

void FakeCompanionSite::add_user(const std::string& email, const std::string& username, const std::string& password) {
    std::lock_guard lock(mutex_);
    users_.push_back({email, username, password});
}

// The challenge is kept with the code and checked at the exchange. The first code of a fresh site
// is "zc1.code-1".
std::string FakeCompanionSite::mint_code(const std::string& code_challenge) {
    std::lock_guard lock(mutex_);
    std::string code = "zc1.code-" + std::to_string(++serial_);
    codes_[code] = code_challenge;
    return code;
}

void FakeCompanionSite::set_exchange_tokens(std::string token, std::string refresh) {
    std::lock_guard lock(mutex_);
    exchange_token_ = std::move(token);
    exchange_refresh_ = std::move(refresh);
}

void FakeCompanionSite::set_secret(const std::string& id, const std::string& secret) {
    std::lock_guard lock(mutex_);
    secrets_[id] = secret;
}
void FakeCompanionSite::set_blob(const std::string& id, const std::string& blob) {
    std::lock_guard lock(mutex_);
    blobs_[id] = blob;
}
// The stored secret and blob stay in place: blob() still returns the copy, while the recovery
// routes for this id answer 410.
void FakeCompanionSite::set_gone(const std::string& id) {
    std::lock_guard lock(mutex_);
    gone_[id] = true;
}
std::optional<std::string> FakeCompanionSite::blob(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = blobs_.find(id);
    if (it == blobs_.end()) return std::nullopt;
    return it->second;
}
// `path` is what follows "/api"; a "*" at its end matches by prefix, and "*" as the method matches
// any method. The same method and path again replace the earlier script.
void FakeCompanionSite::script(const std::string& method, const std::string& path, unsigned status, std::string body,
                               Headers headers) {
    std::lock_guard lock(mutex_);
    scripted_[{method, path}] = {status, std::move(body), std::move(headers)};
}
// Compares the full request path, so unlike in script() the "/api" has to be part of `path`.
std::size_t FakeCompanionSite::count(const std::string& path, const std::string& method) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path && (method.empty() || r.method == method);
    return n;
}

void FakeCompanionSite::handle(const ReceivedRequest& r, HttpReply& reply) {
    std::unique_lock lock(mutex_);
    const std::string p = r.path.substr(4);  // below "/api"
    for (const auto& [key, value] : scripted_) {
        if ((key.first == r.method || key.first == "*") &&
            (key.second.ends_with("*") ? p.starts_with(key.second.substr(0, key.second.size() - 1)) : p == key.second)) {
            // Copied out, because the entry may be replaced once the lock is gone.
            auto [status, body, headers] = value;
            lock.unlock();
            return reply.respond(status, body, headers);
        }
    }
    // An empty or non-JSON body gives a discarded value here, not an exception.
    const json body = json::parse(r.body, nullptr, false);
    // Ends the request: the JSON argument is built while the lock is still held, then the lock is
    // let go for the sending. Call it once per request, as a second unlock would throw.
    auto answer = [&](unsigned status, const json& j) {
        lock.unlock();
        reply.respond(status, j.dump(), {{"Content-Type", "application/json"}});
    };
    // Gives an empty string without a bearer header, which matches no token handed out here.
    auto bearer = [&]() -> std::string {
        auto h = r.header("authorization");
        return h && h->starts_with("Bearer ") ? h->substr(7) : std::string();
    };
    const std::string vault_id = query_value(r.query, "vaultId");

    if (p == "/auth/login" && r.method == "POST") {
        for (const auto& u : users_) {
            const std::string who = json_text(body, "emailOrUsername");
            // A missing or different "client" gets the same 401 as a wrong password.
            if ((who == u.email || who == u.username) && json_text(body, "password") == u.password && json_text(body, "client") == "desktop") {
                // On a fresh site the first sign-in gets "site-a1" and "site-r2".
                const std::string t = "site-a" + std::to_string(++serial_), rt = "site-r" + std::to_string(++serial_);
                access_[t] = u.username;
                refresh_[rt] = u.username;
                return answer(200, json{{"user", {{"id", 1}, {"username", u.username}, {"email", u.email}}}, {"token", t}, {"refreshToken", rt}});
            }
        }
        return answer(401, json{{"message", "Wrong email or password."}});
    }
    if (p == "/auth/refresh" && r.method == "POST") {
        auto it = refresh_.find(json_text(body, "refreshToken"));
        if (it == refresh_.end()) return answer(401, json{{"message", "expired"}});
        const std::string user = it->second;
        // A refresh token works once. The user name is copied first because erasing invalidates
        // the iterator; access tokens handed out earlier stay valid.
        refresh_.erase(it);
        const std::string t = "site-a" + std::to_string(++serial_), rt = "site-r" + std::to_string(++serial_);
        access_[t] = user;
        refresh_[rt] = user;
        return answer(200, json{{"token", t}, {"refreshToken", rt}});
    }
    if (p == "/auth/logout" && r.method == "POST") {
        // Just the refresh token ends; the access token still works at "/auth/me". An unknown
        // token gets the same 200.
        refresh_.erase(json_text(body, "refreshToken"));
        return answer(200, json::object());
    }
    if (p == "/auth/me" && r.method == "GET") {
        auto it = access_.find(bearer());
        if (it == access_.end()) return answer(401, json{{"message", "no session"}});
        return answer(200, json{{"id", 1}, {"username", it->second}, {"email", it->second + "@site"}});
    }
    if (p == "/auth/desktop-code/exchange" && r.method == "POST") {
        auto it = codes_.find(json_text(body, "code"));
        const std::string verifier = json_text(body, "codeVerifier");
        if (it == codes_.end()) return answer(400, json{{"message", "invalid code"}});
        // PKCE S256: the challenge is the base64url form of the verifier's SHA-256. The code is
        // erased after this check, so a wrong verifier does not use it up.
        const auto digest = core::sha256(core::as_bytes(verifier));
        if (core::base64url_encode(digest) != it->second) return answer(400, json{{"message", "verifier mismatch"}});
        codes_.erase(it);
        // These tokens are not entered in access_ or refresh_, so the exchange alone does not make
        // them known to "/auth/me" or "/auth/refresh".
        json t{{"token", exchange_token_}};
        if (!exchange_refresh_.empty()) t["refreshToken"] = exchange_refresh_;
        return answer(200, t);
    }
    if (p == "/auth/recovery-vaults" && r.method == "GET") {
        json list = json::array();
        // Lists vaults that have a blob; one with just a secret is left out.
        for (const auto& [id, b] : blobs_) list.push_back({{"vaultId", id}, {"updatedAt", "2026-01-01"}});
        return answer(200, json{{"vaults", list}});
    }
    if (p == "/auth/recovery-secret" && r.method == "GET") {
        // Looking up an unknown id adds a false entry, which reads the same as none.
        if (gone_[vault_id]) return answer(410, json{{"message", "gone"}});
        auto it = secrets_.find(vault_id);
        if (it == secrets_.end()) return answer(404, json{{"message", "none"}});
        return answer(200, json{{"secret", it->second}});
    }
    if (p == "/auth/recovery-blob") {
        // PUT names the vault in its body, the other methods in the query.
        if (gone_[r.method == "PUT" ? json_text(body, "vaultId") : vault_id]) return answer(410, json{{"message", "gone"}});
        if (r.method == "GET") {
            auto it = blobs_.find(vault_id);
            if (it == blobs_.end()) return answer(404, json{{"exists", false}});
            return answer(200, json{{"blob", it->second}});
        }
        if (r.method == "PUT") {
            blobs_[json_text(body, "vaultId")] = json_text(body, "blob");
            return answer(200, json{{"ok", true}});
        }
        if (r.method == "DELETE") {
            const bool had = blobs_.erase(vault_id) > 0;
            // Deleting an existing blob marks the vault gone for good, so a later GET, PUT or
            // second DELETE answers 410. Deleting where there was none answers 0 and leaves no
            // mark.
            if (had) gone_[vault_id] = true;
            return answer(200, json{{"deleted", had ? 1 : 0}});
        }
    }
    // Card, bundle and browse routes echo what they got; uploads are taken apart.
    json echo{{"method", r.method}, {"path", p}, {"query", r.query}, {"body", r.body}};
    json headers = json::object();
    for (const auto& [k, v] : r.headers) {
        std::string lower = k;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Names are lowered so that tests can look them up in one spelling; of names that differ
        // just in case, the last value stays.
        headers[lower] = v;
    }
    echo["headers"] = headers;
    if (auto ct = r.header("content-type"); ct && ct->find("multipart/form-data") != std::string::npos) {
        json parts = json::array();
        // A body that does not parse leaves the list of parts empty.
        if (auto parsed = parse_multipart(*ct, r.body))
            for (const auto& part : *parsed)
                parts.push_back({{"name", part.name}, {"fileName", part.file_name ? json(*part.file_name) : json(nullptr)},
                                 {"contentType", part.content_type ? json(*part.content_type) : json(nullptr)},
                                 {"size", part.data.size()}, {"data", core::base64_encode(core::as_bytes(part.data))}});
        echo["parts"] = parts;
        // Uploads may hold bytes that are not UTF-8, on which dump() would throw; so the raw body
        // goes and each part's data is sent as base64.
        echo.erase("body");
    }
    answer(200, echo);
}

}  // namespace ovik::fakes
