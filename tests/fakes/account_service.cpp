/*
 * Answers account requests from maps in memory. The constructor sends the whole /api/ tree to one
 * handler, which tries the scripted answers first and then its own routes. Tests change the same
 * state through the setters while requests arrive, so mutex_ guards it. Issued tokens are stored
 * against their email, and a request is accepted by looking its token up, not by decoding it. The
 * handler has to release the mutex before it calls answer(), which locks it again.
 */
#include "fakes/account_service.hpp"

#include <thread>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "fakes/json_text.hpp"

namespace ovik::fakes {
namespace {

using nlohmann::json;

// With exceptions turned off, an empty or malformed body gives a discarded value instead of
// throwing. Code that indexes the body therefore checks is_object() first.
json parse(const std::string& body) { return json::parse(body, nullptr, false); }

}  // namespace

// The first and last segments are fixed, so equal payloads give equal tokens. The callers here add
// the rising serial as `n` to keep each token distinct.
std::string fake_token(const json& payload) {
    const std::string p = payload.dump();
    return "eyJhbGciOiJub25lIn0." + core::base64url_encode(core::as_bytes(p)) + ".c2ln";
}

FakeAccountService::FakeAccountService() {
    server_.route("*", "/api/*", [this](const ReceivedRequest& r, HttpReply& reply) { handle(r, reply); });
}

core::AccountService FakeAccountService::endpoints() const {
    core::AccountService e;
    e.api_base = base_url();
    return e;
}

// The id comes from the count before the insert, so the first account is acc-1. Adding an email
// again replaces its whole record, vault copies included.
void FakeAccountService::add_account(const std::string& email, const std::string& password, json tier) {
    std::lock_guard lock(mutex_);
    User u;
    u.password = password;
    u.account = {{"id", "acc-" + std::to_string(users_.size() + 1)}, {"email", email}, {"emailVerified", true}, {"displayName", ""}};
    u.tier = std::move(tier);
    users_[email] = std::move(u);
}

void FakeAccountService::add_ovik_token(const std::string& token, const std::string& email, bool linked) {
    std::lock_guard lock(mutex_);
    ovik_[token] = {email, linked};
}

// `exp_secs` and `typ` only go into the payload for the client to read. The service finds the
// token by its full text and doesn't compare the time, so one already expired is still accepted
// here.
std::string FakeAccountService::issue_access(const std::string& email, std::int64_t exp_secs, const std::string& typ) {
    std::lock_guard lock(mutex_);
    std::string t = fake_token({{"typ", typ}, {"exp", exp_secs}, {"sub", email}, {"n", ++serial_}});
    access_[t] = email;
    return t;
}

std::optional<std::string> FakeAccountService::access_owner(const std::string& token) const {
    std::lock_guard lock(mutex_);
    const auto it = access_.find(token);
    if (it == access_.end()) return std::nullopt;
    return it->second;
}

std::string FakeAccountService::issue_refresh(const std::string& email) {
    std::lock_guard lock(mutex_);
    std::string t = "r-" + std::to_string(++serial_);
    refresh_[t] = email;
    return t;
}

void FakeAccountService::set_expires_in(std::optional<std::int64_t> secs) {
    std::lock_guard lock(mutex_);
    expires_in_ = secs;
}
void FakeAccountService::set_refresh_status(unsigned status) {
    std::lock_guard lock(mutex_);
    refresh_status_ = status;
}
void FakeAccountService::set_refresh_refuses(bool refuse) {
    std::lock_guard lock(mutex_);
    refresh_refuses_ = refuse;
}
void FakeAccountService::set_refresh_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    refresh_delay_ = delay;
}
void FakeAccountService::set_retry_after(std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    retry_after_ = std::move(value);
}
void FakeAccountService::script(const std::string& method, const std::string& path, unsigned status, std::string body,
                                Headers headers) {
    std::lock_guard lock(mutex_);
    scripted_[{method, path}] = {status, std::move(body), std::move(headers)};
}
void FakeAccountService::unscript(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    scripted_.erase({method, path});
}

// An email not seen before gets a bare record with no account data. The fixed time keeps answers
// the same from run to run.
void FakeAccountService::put_copy(const std::string& email, const std::string& vault_id, const std::string& blob,
                                  const std::string& label) {
    std::lock_guard lock(mutex_);
    users_[email].copies[vault_id] = {{"blob", blob}, {"label", label}, {"updatedAt", "2026-01-01T00:00:00Z"}};
}

// Uses find, as operator[] would insert and isn't available in a const method. A stored blob that
// isn't a string makes get throw.
std::optional<std::string> FakeAccountService::copy_blob(const std::string& email, const std::string& vault_id) const {
    std::lock_guard lock(mutex_);
    auto u = users_.find(email);
    if (u == users_.end()) return std::nullopt;
    auto c = u->second.copies.find(vault_id);
    if (c == u->second.copies.end()) return std::nullopt;
    return c->second.at("blob").get<std::string>();
}

// Reads the server's own request list, so it doesn't take mutex_. Scripted answers count too.
std::size_t FakeAccountService::count(const std::string& path, const std::string& method) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path && (method.empty() || r.method == method);
    return n;
}

// Makes and records a new pair. It builds the tokens itself because issue_access and issue_refresh
// lock mutex_, which the caller already holds, and would deadlock.
json FakeAccountService::tokens_for(const std::string& email) {
    // Without a set lifetime the payload still expires 900 seconds ahead, and only the expiresIn
    // member is left out below.
    const auto exp = static_cast<std::int64_t>(std::time(nullptr)) + expires_in_.value_or(900);
    std::string access = fake_token({{"typ", "qel"}, {"exp", exp}, {"sub", email}, {"n", ++serial_}});
    std::string refresh = "r-" + std::to_string(++serial_);
    access_[access] = email;
    refresh_[refresh] = email;
    json t{{"accessToken", access}, {"refreshToken", refresh}, {"account", users_[email].account}};
    if (expires_in_) t["expiresIn"] = *expires_in_;
    return t;
}

std::optional<std::string> FakeAccountService::bearer_user(const ReceivedRequest& r) const {
    auto h = r.header("authorization");
    if (!h || !h->starts_with("Bearer ")) return std::nullopt;
    auto it = access_.find(h->substr(7));
    if (it == access_.end()) return std::nullopt;
    return it->second;
}

// Call with mutex_ released: it is locked here just long enough to read the Retry-After value, so
// sending doesn't hold up other requests. A null body is sent as empty text. Scripted replies
// don't pass through here and carry only their own headers.
void FakeAccountService::answer(HttpReply& reply, unsigned status, const json& body) {
    Headers h{{"Content-Type", "application/json"}};
    {
        std::lock_guard lock(mutex_);
        if (retry_after_) h.emplace_back("Retry-After", *retry_after_);
    }
    reply.respond(status, body.is_null() ? std::string() : body.dump(), h);
}

void FakeAccountService::handle(const ReceivedRequest& r, HttpReply& reply) {
    std::unique_lock lock(mutex_);
    for (const auto& [key, value] : scripted_) {
        const auto& [method, path] = key;
        const bool match = path.ends_with("*") ? r.path.starts_with(path.substr(0, path.size() - 1)) : r.path == path;
        if (match && (method == r.method || method == "*")) {
            // Copies the entry, because after the unlock another thread may replace or erase it.
            auto [status, body, headers] = value;
            lock.unlock();
            reply.respond(status, body, headers);
            return;
        }
    }
    const json body = parse(r.body);
    const std::string& p = r.path;
    auto code = [](const char* c) { return json{{"code", c}}; };

    if (p == "/api/auth/signup" && r.method == "POST") {
        const std::string email = json_text(body, "email");
        // The comma runs the unlock first and then answer(), which would otherwise block on the
        // mutex held here. The early returns below work the same way.
        if (email.find('@') == std::string::npos) return lock.unlock(), answer(reply, 400, code("bad_email"));
        if (json_text(body, "password").size() < 8) return lock.unlock(), answer(reply, 400, code("weak_password"));
        // A known email gets the same 202 and keeps its stored password and account.
        if (!users_.count(email)) {
            User u;
            u.password = json_text(body, "password");
            u.account = {{"id", "acc-" + std::to_string(users_.size() + 1)}, {"email", email}, {"emailVerified", false},
                         {"displayName", json_text(body, "displayName")}};
            u.tier = nullptr;
            users_[email] = std::move(u);
        }
        lock.unlock();
        return answer(reply, 202, json::object());
    }
    if (p == "/api/auth/login" && r.method == "POST") {
        auto u = users_.find(json_text(body, "email"));
        if (u == users_.end() || u->second.password != json_text(body, "password"))
            return lock.unlock(), answer(reply, 401, code("invalid_credentials"));
        json t = tokens_for(u->first);
        lock.unlock();
        return answer(reply, 200, t);
    }
    if (p == "/api/auth/refresh" && r.method == "POST") {
        // The switches are copied and the lock released so that the delay doesn't stall other
        // requests. The token is looked up only after the wait: of two requests sharing one token,
        // the first to lock again gets the new pair and the other a 401. A scripted status returns
        // before the lookup and leaves the token usable.
        const auto delay = refresh_delay_;
        const unsigned status = refresh_status_;
        const bool refuses = refresh_refuses_;
        lock.unlock();
        if (delay.count() > 0) reply.sleep_for(delay);
        if (status != 0) return answer(reply, status, json{{"error", "scripted"}});
        lock.lock();
        auto it = refresh_.find(json_text(body, "refreshToken"));
        if (refuses || it == refresh_.end()) return lock.unlock(), answer(reply, 401, code("bad_refresh"));
        // Copied before the erase, which destroys the string the iterator refers to.
        const std::string email = it->second;
        refresh_.erase(it);
        json t = tokens_for(email);
        lock.unlock();
        return answer(reply, 200, t);
    }
    if (p == "/api/auth/logout" && r.method == "POST") {
        refresh_.erase(json_text(body, "refreshToken"));
        lock.unlock();
        return answer(reply, 200, json::object());
    }
    if (p == "/api/auth/me" && r.method == "GET") {
        auto email = bearer_user(r);
        if (!email) return lock.unlock(), answer(reply, 401, code("bad_token"));
        // The account and link data are read into `me` while the lock is held, as `u` refers into
        // the shared map.
        const User& u = users_[*email];
        json me{{"account", u.account}, {"tier", u.tier}, {"ovikLinked", false}};
        for (const auto& [t, link] : ovik_)
            if (link.first == *email && link.second) me["ovikLinked"] = true;
        lock.unlock();
        return answer(reply, 200, me);
    }
    if ((p == "/api/auth/ovik" || p == "/api/auth/ovik/email") && r.method == "POST") {
        auto h = r.header("authorization");
        // These routes look in the companion tokens only, so an ordinary access token gets 401.
        auto it = h && h->starts_with("Bearer ") ? ovik_.find(h->substr(7)) : ovik_.end();
        if (it == ovik_.end()) return lock.unlock(), answer(reply, 401, code("bad_token"));
        auto& [email, linked] = it->second;
        if (p == "/api/auth/ovik/email") {
            lock.unlock();
            return answer(reply, 200, json{{"pendingEmail", email}, {"emailVerified", false}});
        }
        if (!linked) {
            // With existingOnly set to true, an unlinked token gets 404 and nothing changes.
            // Otherwise `linked`, a reference into the map, is set and later sign-ins skip this
            // step.
            if (body.is_object() && body.contains("existingOnly") && body["existingOnly"] == true)
                return lock.unlock(), answer(reply, 404, code("not_linked"));
            linked = true;
        }
        // The account of a companion sign-in holds the site's address as pending until verified.
        if (!users_.count(email)) {
            User u;
            u.account = {{"id", "acc-" + std::to_string(users_.size() + 1)}, {"email", ""}, {"pendingEmail", email},
                         {"emailVerified", false}};
            users_[email] = std::move(u);
        }
        json t = tokens_for(email);
        lock.unlock();
        return answer(reply, 200, t);
    }
    if (p == "/api/auth/verify/resend" && r.method == "POST") {
        lock.unlock();
        return answer(reply, 200, json::object());
    }
    // Every route from here on needs a known access token, so an unknown path without one answers
    // 401, not 404.
    auto email = bearer_user(r);
    if (!email) return lock.unlock(), answer(reply, 401, code("bad_token"));
    User& u = users_[*email];
    if (p == "/api/auth/devices" && r.method == "GET") {
        lock.unlock();
        return answer(reply, 200, json{{"devices", json::array()}});
    }
    if (p == "/api/recovery/vaults" && r.method == "GET") {
        json list = json::array();
        for (const auto& [id, c] : u.copies) list.push_back({{"vaultId", id}, {"label", c["label"]}, {"updatedAt", c["updatedAt"]}});
        lock.unlock();
        return answer(reply, 200, json{{"vaults", list}});
    }
    if (p.starts_with("/api/recovery/vaults/")) {
        // The rest of the path is the vault id as it stands, with no decoding.
        const std::string id = p.substr(std::string("/api/recovery/vaults/").size());
        if (r.method == "GET") {
            auto c = u.copies.find(id);
            if (c == u.copies.end()) return lock.unlock(), answer(reply, 404, code("not_found"));
            json out = c->second;
            lock.unlock();
            return answer(reply, 200, out);
        }
        if (r.method == "PUT") {
            if (!body.is_object() || !body.contains("blob")) return lock.unlock(), answer(reply, 400, code("bad_body"));
            u.copies[id] = {{"blob", body["blob"]}, {"label", body.value("label", "")}, {"updatedAt", "2026-01-01T00:00:00Z"}};
            lock.unlock();
            return answer(reply, 200, json{{"ok", true}});
        }
        if (r.method == "DELETE") {
            // Erasing an id that isn't there does nothing, so a repeated delete also answers 200.
            u.copies.erase(id);
            lock.unlock();
            return answer(reply, 200, json{{"ok", true}});
        }
    }
    // Vault paths with a method not handled above also end here.
    lock.unlock();
    answer(reply, 404, code("no_route"));
}

}  // namespace ovik::fakes
