/*
 * Builds signed attestations and revocation lists and serves them, with the packages themselves,
 * as routes under one path prefix. Both kinds of document are dumped to JSON text, signed with the
 * first key and wrapped by the same envelope step, each under its own domain string. Handlers
 * capture their bodies by value, so a reply stays as it was when its route was set, whatever the
 * caller changes later.
 */
#include "fakes/ext_registry.hpp"

#include "core/crypto.hpp"
#include "core/hex.hpp"
#include "core/sha256.hpp"

namespace ovik::fakes {

FakeRegistry::FakeRegistry() = default;

std::string FakeRegistry::key_id(const SigningKey& key) const {
    // The id is the hex of the first 8 bytes of the SHA-256 over the raw public key, not over its
    // base64url text.
    const auto digest = core::sha256(core::as_bytes(key.public_raw()));
    return core::hex(std::span<const std::uint8_t>(digest.data(), 8));
}

std::string FakeRegistry::envelope(const SigningKey& key, const std::string& domain, const std::string& payload) {
    // The signature covers the domain and the payload before encoding, so one made for
    // attestations does not verify as a revocation list.
    return nlohmann::json{{"payload", b64url(payload)}, {"sig", b64url(key.sign(domain + payload))}}.dump();
}

nlohmann::json FakeRegistry::attestation_doc(const std::string& package, const nlohmann::json& overrides) const {
    // The package's own manifest names what the attestation lists.
    nlohmann::json doc = {{"type", "qelext-attestation"}, {"v", 1}, {"kid", key_id(first_)},
                          {"sha256", sha256_hex_of(package)}, {"review_sha256", std::string(64, 'a')},
                          {"reviewed_at", 1700000000}, {"signed_at", 1700000001}};
    // Top-level members in overrides replace the defaults before signing, so a wrong sha256 or kid
    // still gets a valid signature.
    doc.update(overrides);
    return doc;
}

std::string FakeRegistry::attestation(const std::string& package, const nlohmann::json& overrides) const {
    return envelope(first_, "qelext-attestation-v1\n", attestation_doc(package, overrides).dump());
}

void FakeRegistry::publish(const std::string& package, const nlohmann::json& att, const std::string& icon) {
    // Both members must be present as strings; otherwise this throws before a route is set.
    const std::string id = att.at("id"), version = att.at("version");
    const std::string envelope_text = attestation(package, att);
    const std::string prefix = path("/ext/" + id + "/" + version);
    server_.route("GET", prefix + "/attestation", [envelope_text](const ReceivedRequest&, HttpReply& r) {
        r.respond(200, envelope_text, {{"Content-Type", "application/json"}});
    });
    server_.route("GET", prefix + "/package", [package](const ReceivedRequest&, HttpReply& r) {
        r.respond(200, package, {{"Content-Type", "application/octet-stream"}});
    });
    if (!icon.empty())
        server_.route("GET", prefix + "/icon", [icon](const ReceivedRequest&, HttpReply& r) { r.respond(200, icon); });
}

void FakeRegistry::set_revocations(std::int64_t issued_at, const nlohmann::json& entries) {
    const nlohmann::json list = {{"type", "qelext-revocations"}, {"v", 1}, {"kid", key_id(first_)},
                                 {"issued_at", issued_at}, {"entries", entries}};
    set_revocations_body(envelope(first_, "qelext-revocations-v1\n", list.dump()));
}

void FakeRegistry::set_revocations_body(const std::string& body) {
    std::string etag;
    {
        // The lock covers just the counter; successive lists get "r1", "r2", with the quotes part
        // of the tag.
        std::lock_guard lock(mutex_);
        etag = "\"r" + std::to_string(++etag_seq_) + "\"";
    }
    serve_json("/revocations", body, etag);
}

void FakeRegistry::serve_json(const std::string& route, const std::string& body, const std::string& etag) {
    server_.route("*", path(route), [body, etag](const ReceivedRequest& req, HttpReply& r) {
        // The tag must match exactly, quotes included; an empty etag never leads to 304.
        if (!etag.empty() && req.header("If-None-Match") == etag) return r.respond(304);
        Headers h{{"Content-Type", "application/json"}};
        if (!etag.empty()) h.emplace_back("ETag", etag);
        r.respond(200, body, h);
    });
}

std::vector<ReceivedRequest> FakeRegistry::requests(const std::string& route) const {
    std::vector<ReceivedRequest> out;
    for (auto& r : server_.requests())
        if (r.path == path(route)) out.push_back(r);
    return out;
}

}  // namespace ovik::fakes
