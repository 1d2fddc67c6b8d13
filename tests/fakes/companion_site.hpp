#pragma once
// A loopback companion card site: its API below "/api" (sign-in, refresh, sign-out, profile,
// the desktop code exchange under PKCE S256, the recovery secret and blob per vault id, card,
// bundle and browse routes that echo what they got, multipart uploads taken apart). Switches
// script answers; every request is kept.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/endpoints.hpp"
#include "fakes/http_server.hpp"

namespace ovik::fakes {

struct FormPart {
    std::string name;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
    std::string data;
};
// The parts of a multipart/form-data body, or nothing when it does not parse.
std::optional<std::vector<FormPart>> parse_multipart(const std::string& content_type, const std::string& body);

class FakeCompanionSite {
public:
    FakeCompanionSite();

    std::string api_base() const { return server_.base_url() + "/api"; }
    // Endpoints whose companion API is this site; the domain named in texts is "ovikhub.test".
    core::CompanionSite endpoints() const;
    HttpServer& server() { return server_; }

    void add_user(const std::string& email, const std::string& username, const std::string& password);
    // A code the site hands out in code mode for this S256 challenge.
    std::string mint_code(const std::string& code_challenge);
    // What the exchange answers for a good code (a token without refresh when `refresh` is empty).
    void set_exchange_tokens(std::string token, std::string refresh);

    // Recovery copies per vault id.
    void set_secret(const std::string& vault_id, const std::string& secret);
    void set_blob(const std::string& vault_id, const std::string& blob);
    void set_gone(const std::string& vault_id);
    std::optional<std::string> blob(const std::string& vault_id) const;

    void script(const std::string& method, const std::string& path, unsigned status, std::string body,
                Headers headers = {});

    std::vector<ReceivedRequest> requests() const { return server_.requests(); }
    std::size_t count(const std::string& path, const std::string& method = "") const;

private:
    void handle(const ReceivedRequest& r, HttpReply& reply);

    HttpServer server_;
    mutable std::mutex mutex_;
    struct User {
        std::string email, username, password;
    };
    std::vector<User> users_;
    std::map<std::string, std::string> access_;   // token -> username
    std::map<std::string, std::string> refresh_;  // token -> username
    std::map<std::string, std::string> codes_;    // code -> challenge
    std::string exchange_token_ = "site-access", exchange_refresh_ = "site-refresh";
    std::map<std::string, std::string> secrets_, blobs_;
    std::map<std::string, bool> gone_;
    std::map<std::pair<std::string, std::string>, std::tuple<unsigned, std::string, Headers>> scripted_;
    unsigned serial_ = 0;
};

}  // namespace ovik::fakes
