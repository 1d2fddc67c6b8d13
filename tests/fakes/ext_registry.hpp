#pragma once
// A loopback stand-in for the companion site's extension registry: releases with their
// attestations, the revocation list with an entity tag, catalogue documents, update answers;
// everything it signs is signed with its own run-time key. Routes can be replaced to answer
// 404, 410, 429, 301, 500, oversized bodies or nothing at all; requests are recorded.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/ext_packages.hpp"
#include "fakes/http_server.hpp"

namespace ovik::fakes {

class FakeRegistry {
public:
    static constexpr const char* kPrefix = "/api/extensions/v1";

    FakeRegistry();

    HttpServer& server() { return server_; }
    std::string base() const { return server_.url(kPrefix); }
    std::string path(const std::string& route) const { return std::string(kPrefix) + route; }
    // The registry's two keys, as the client takes them (first, second).
    std::vector<std::string> keys() const { return {first_.public_b64url(), second_.public_b64url()}; }
    const SigningKey& first_key() const { return first_; }
    const SigningKey& second_key() const { return second_; }
    std::string key_id(const SigningKey& key) const;

    // {"payload": b64url(payload), "sig": b64url(sign(domain + payload))}.
    static std::string envelope(const SigningKey& key, const std::string& domain, const std::string& payload);
    // The attestation document of a package, `overrides` merged in.
    nlohmann::json attestation_doc(const std::string& package, const nlohmann::json& overrides = {}) const;
    std::string attestation(const std::string& package, const nlohmann::json& overrides = {}) const;

    // Serves the release's package and attestation (and, when given, its icon).
    void publish(const std::string& package, const nlohmann::json& attestation_overrides = {},
                 const std::string& icon = {});
    // Serves a revocation list signed now (kid and type filled in), with a fresh entity tag
    // answered 304 when the client sends it back.
    void set_revocations(std::int64_t issued_at, const nlohmann::json& entries = nlohmann::json::array());
    void set_revocations_body(const std::string& body);
    void serve_json(const std::string& route, const std::string& body, const std::string& etag = {});

    std::vector<ReceivedRequest> requests(const std::string& route) const;

private:
    HttpServer server_;
    SigningKey first_, second_;
    mutable std::mutex mutex_;
    int etag_seq_ = 0;
};

}  // namespace ovik::fakes
