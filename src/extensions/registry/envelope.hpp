#pragma once
// The registry's signed documents: the envelope {payload, sig} checked against the registry's
// keys (tried in order; a key text that does not decode is passed over), the attestation of a
// reviewed release and its match against a package file, and the ordering of version texts.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/package.hpp"

namespace ovik::extensions {

using RegistryKeys = std::vector<std::string>;  // base64url texts, first key first

inline constexpr std::string_view kAttestationDomain = "qelext-attestation-v1\n";
inline constexpr std::string_view kRevocationsDomain = "qelext-revocations-v1\n";
inline constexpr std::size_t kAttestationMaxBytes = 16384;
inline constexpr std::size_t kRevocationsMaxBytes = 1048576;

struct VerifiedEnvelope {
    Bytes payload;
    std::string kid;
};

// ext_err:reg_too_large, reg_bad_format, reg_bad_signature.
VerifiedEnvelope envelope_verify(std::span<const std::uint8_t> document, std::size_t limit, std::string_view domain,
                                 const RegistryKeys& keys);

// The first 8 bytes of the key's SHA-256, in hex.
std::string key_id(std::span<const std::uint8_t> key);

struct Attestation {
    std::string type;
    std::uint32_t v = 0;
    std::string kid;
    std::string id;
    std::string version;
    std::string sha256;
    std::vector<std::string> permissions;
    std::vector<std::string> net;
    std::string author_key;
    std::string review_sha256;
    std::int64_t reviewed_at = 0;
    std::int64_t signed_at = 0;
};

Attestation attestation_parse(std::span<const std::uint8_t> envelope, const RegistryKeys& keys);

struct VerifiedRelease {
    Attestation attestation;
    ValidatedPackage package;
};
VerifiedRelease attestation_verify(std::span<const std::uint8_t> envelope, std::span<const std::uint8_t> package,
                                   const RegistryKeys& keys);

// Negative, zero or positive as a is less than, equal to or greater than b. Never fails.
int version_compare(std::string_view a, std::string_view b);

// Each element byte-wise less than the next.
bool strictly_ascending(const std::vector<std::string>& list);

// Strict reading helpers shared by the registry's signed documents.
namespace signed_json {
// The value, or nothing: standard JSON, one value, no repeated key, no byte-order mark.
std::optional<nlohmann::json> parse(std::string_view text);
bool read_u32(const nlohmann::json& v, std::uint32_t& out);
bool read_i64(const nlohmann::json& v, std::int64_t& out);
bool read_text(const nlohmann::json& v, std::string& out);
bool read_texts(const nlohmann::json& v, std::vector<std::string>& out);
// The members of a record given as an object (only `names`, each at most once, `required`
// present) or as an array in the order of `names` (all present when `all_required`).
// Fills `slots` by name; false when the shape is refused.
bool record(const nlohmann::json& j, const std::vector<std::string>& names, std::size_t required_count,
            std::vector<const nlohmann::json*>& slots);
}  // namespace signed_json

}  // namespace ovik::extensions
