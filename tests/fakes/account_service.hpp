#pragma once
// A loopback account service: every route the back end calls, behaving like the real one as
// far as the client can tell. Accounts sign up and in by password or by a companion token;
// tokens are "header.payload.sig" whose base64url payload carries `typ` ("qel") and `exp`;
// a refresh rotates the pair (an old refresh token is refused with 401 "bad_refresh"); vault
// copies are kept per account and vault id. Switches script failures; every request is kept.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/endpoints.hpp"
#include "fakes/http_server.hpp"

namespace ovik::fakes {

class FakeAccountService {
public:
    FakeAccountService();

    std::string base_url() const { return server_.base_url(); }
    // Endpoints whose account base is this service (the web base is left to the caller).
    core::AccountService endpoints() const;
    HttpServer& server() { return server_; }

    // A signed-up account (verified) with this password.
    void add_account(const std::string& email, const std::string& password, nlohmann::json tier = "free");
    // A companion-site token the service accepts; `linked` accounts sign in without creating one.
    void add_ovik_token(const std::string& token, const std::string& email, bool linked);

    // An access token as the service issues them (also accepted by /me) for `email`.
    std::string issue_access(const std::string& email, std::int64_t exp_secs, const std::string& typ = "qel");
    // A refresh token valid for `email`.
    std::string issue_refresh(const std::string& email);
    // The account an access token it issued belongs to (what a relay of the same service checks).
    std::optional<std::string> access_owner(const std::string& token) const;

    // Token answers carry this `expiresIn` (nothing: the member is left out).
    void set_expires_in(std::optional<std::int64_t> secs);
    // The refresh route: answer this status instead (0: behave), refuse every token with
    // 401 "bad_refresh", wait before answering.
    void set_refresh_status(unsigned status);
    void set_refresh_refuses(bool refuse);
    void set_refresh_delay(std::chrono::milliseconds delay);
    // Every answer carries this Retry-After header.
    void set_retry_after(std::optional<std::string> value);
    // This method and path (a trailing '*' takes a prefix) answer with this status, body and
    // headers from now on, whatever else the service would do.
    void script(const std::string& method, const std::string& path, unsigned status, std::string body,
                Headers headers = {});
    void unscript(const std::string& method, const std::string& path);

    // Vault copies of an account.
    void put_copy(const std::string& email, const std::string& vault_id, const std::string& blob,
                  const std::string& label = "");
    std::optional<std::string> copy_blob(const std::string& email, const std::string& vault_id) const;

    std::vector<ReceivedRequest> requests() const { return server_.requests(); }
    // Requests received for this path (and method, when given).
    std::size_t count(const std::string& path, const std::string& method = "") const;

private:
    struct User {
        std::string password;
        nlohmann::json account;
        nlohmann::json tier;
        std::map<std::string, nlohmann::json> copies;  // vault id -> {blob,label,updatedAt}
    };
    void handle(const ReceivedRequest& r, HttpReply& reply);
    void answer(HttpReply& reply, unsigned status, const nlohmann::json& body);
    nlohmann::json tokens_for(const std::string& email);  // mutex_ held
    std::optional<std::string> bearer_user(const ReceivedRequest& r) const;  // mutex_ held

    HttpServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, User> users_;
    std::map<std::string, std::string> access_;   // token -> email
    std::map<std::string, std::string> refresh_;  // token -> email
    std::map<std::string, std::pair<std::string, bool>> ovik_;  // token -> email, linked
    std::map<std::pair<std::string, std::string>, std::tuple<unsigned, std::string, Headers>> scripted_;
    std::optional<std::int64_t> expires_in_ = 900;
    unsigned refresh_status_ = 0;
    bool refresh_refuses_ = false;
    std::chrono::milliseconds refresh_delay_{0};
    std::optional<std::string> retry_after_;
    std::uint64_t serial_ = 0;
};

// A token "header.payload.sig" whose payload is this JSON (base64url without padding).
std::string fake_token(const nlohmann::json& payload);

}  // namespace ovik::fakes
