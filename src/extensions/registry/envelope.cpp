/*
 * Checks signed registry documents and orders version texts. attestation_verify calls
 * attestation_parse, which calls envelope_verify, so the signature is checked before the payload
 * is read as JSON and the package is compared last. The signed_json helpers do the strict reading:
 * record finds the members and the read functions check their types. Failures of the signed
 * documents are thrown as registry codes, while the helpers return false or nothing and leave the
 * code to their caller.
 */
#include "extensions/registry/envelope.hpp"

#include <algorithm>
#include <limits>

#include "core/base64.hpp"
#include "core/hex.hpp"
#include "core/json_rules.hpp"
#include "core/json_strict.hpp"
#include "core/sha256.hpp"
#include "extensions/ed25519.hpp"
#include "extensions/ext_error.hpp"
#include "extensions/validators.hpp"

namespace ovik::extensions {

namespace signed_json {

std::optional<nlohmann::json> parse(std::string_view text) {
    // 0xEF is the first byte of a UTF-8 byte-order mark. No JSON value can begin with it, so
    // nothing else is lost by refusing it here.
    if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) return std::nullopt;
    try {
        return core::json_read_strict(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Takes whole numbers from 0 to 4294967295; 4294967296, -1 and 1.0 are refused. The output is
// written only on success.
bool read_u32(const nlohmann::json& v, std::uint32_t& out) {
    if (!v.is_number_unsigned() && !v.is_number_integer()) return false;
    if (v.is_number_integer() && !v.is_number_unsigned()) return false;  // negative
    const auto x = v.get<std::uint64_t>();
    if (x > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(x);
    return true;
}

bool read_i64(const nlohmann::json& v, std::int64_t& out) {
    // The library stores non-negative integers as unsigned, so these need an upper bound before
    // the cast: 9223372036854775808 would otherwise turn negative.
    if (v.is_number_unsigned()) {
        const auto x = v.get<std::uint64_t>();
        if (x > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(x);
        return true;
    }
    if (!v.is_number_integer()) return false;
    out = v.get<std::int64_t>();
    return true;
}

bool read_text(const nlohmann::json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

// Appends to the output without clearing it and may leave part of the list there on failure, so
// pass an empty vector and drop it when this returns false.
bool read_texts(const nlohmann::json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return false;
    for (const auto& e : v) {
        if (!e.is_string()) return false;
        out.push_back(e.get<std::string>());
    }
    return true;
}

// The required names must come first in the list, since only the first required_count slots are
// checked. With names payload and sig, the array ["x","y"] fills the slots just as
// {"sig":"y","payload":"x"} does. Slots of absent optional members stay null. The pointers refer
// into j, which must outlive them.
bool record(const nlohmann::json& j, const std::vector<std::string>& names, std::size_t required_count,
            std::vector<const nlohmann::json*>& slots) {
    slots.assign(names.size(), nullptr);
    if (j.is_array()) {
        if (j.size() < required_count || j.size() > names.size()) return false;
        for (std::size_t i = 0; i < j.size(); ++i) slots[i] = &j[i];
        return true;
    }
    if (!j.is_object()) return false;
    for (const auto& [k, v] : j.items()) {
        const auto at = std::find(names.begin(), names.end(), k);
        if (at == names.end()) return false;
        slots[static_cast<std::size_t>(at - names.begin())] = &v;
    }
    for (std::size_t i = 0; i < required_count; ++i)
        if (!slots[i]) return false;
    return true;
}

}  // namespace signed_json

// Eight bytes give a text of 16 hex digits.
std::string key_id(std::span<const std::uint8_t> key) {
    const auto digest = core::sha256(key);
    return core::hex(std::span<const std::uint8_t>(digest.data(), 8));
}

namespace {

// Holds views only; the document or the strings they point into must outlive it.
struct EnvelopeTexts {
    std::string_view payload, sig;
};

// The envelope as the registry writes it: one object holding "payload" and "sig" once each, as
// strings of printable ASCII without escapes, between JSON white space. Its texts are taken in
// place instead of copying a megabyte through the general reader byte by byte; any other text
// (escapes, other bytes or members, the array form, a repeat) is left to the general reader,
// so what is accepted and refused stays the same. White space is the strict readers' own rule.
std::optional<EnvelopeTexts> plain_envelope(std::string_view text) {
    std::size_t at = 0;
    const auto space = [&] {
        while (at < text.size() && core::json_space(text[at])) ++at;
    };
    // Skips white space before the character it looks for, so callers need no separate step
    // between tokens.
    const auto take = [&](char c) {
        space();
        if (at >= text.size() || text[at] != c) return false;
        ++at;
        return true;
    };
    const auto quoted = [&](std::string_view& out) {
        if (!take('"')) return false;
        const std::size_t start = at;
        while (at < text.size()) {
            const auto c = static_cast<unsigned char>(text[at]);
            if (c == '"') {
                // The view ends before the closing quote and the position moves past it. In
                // {"sig":"ab"} the key starts at index 2 and its quote is at 5, giving length 3
                // and a new position of 6.
                out = text.substr(start, at++ - start);
                return true;
            }
            if (c < 0x20 || c > 0x7e || c == '\\') return false;
            ++at;
        }
        return false;
    };
    std::optional<std::string_view> payload, sig;
    if (!take('{')) return std::nullopt;
    for (;;) {
        std::string_view key, value;
        if (!quoted(key) || !take(':') || !quoted(value)) return std::nullopt;
        auto* slot = key == "payload" ? &payload : key == "sig" ? &sig : nullptr;
        // An unknown or repeated member goes to the general reader. This also bounds the loop, as
        // a third member can only be one of these.
        if (!slot || *slot) return std::nullopt;
        *slot = value;
        space();
        // After a comma another member must follow, so a trailing comma fails at the next quoted
        // key.
        if (at < text.size() && text[at] == ',') {
            ++at;
            continue;
        }
        if (!take('}')) return std::nullopt;
        break;
    }
    space();
    if (at != text.size() || !payload || !sig) return std::nullopt;
    return EnvelopeTexts{*payload, *sig};
}

}  // namespace

VerifiedEnvelope envelope_verify(std::span<const std::uint8_t> document, std::size_t limit, std::string_view domain,
                                 const RegistryKeys& keys) {
    // The size is checked before any parsing, which bounds the work spent on a document not yet
    // verified.
    if (document.size() > limit) fail("reg_too_large");
    const std::string_view text(reinterpret_cast<const char*>(document.data()), document.size());
    // These own the texts when the general reader is used. The views in texts point into them, so
    // they must stay in scope until both are decoded.
    std::string payload_held, sig_held;
    auto texts = plain_envelope(text);
    if (!texts) {
        const auto j = signed_json::parse(text);
        if (!j) fail("reg_bad_format");
        std::vector<const nlohmann::json*> slots;
        if (!signed_json::record(*j, {"payload", "sig"}, 2, slots) || !signed_json::read_text(*slots[0], payload_held) ||
            !signed_json::read_text(*slots[1], sig_held))
            fail("reg_bad_format");
        texts = EnvelopeTexts{payload_held, sig_held};
    }
    auto payload = core::base64url_decode(texts->payload);
    if (!payload) fail("reg_bad_format");
    const auto sig = core::base64url_decode(texts->sig);
    if (!sig) fail("reg_bad_format");
    // The signature covers the domain followed by the decoded payload, not its base64url text. The
    // domain keeps a signature made for an attestation from passing as one for revocations.
    Bytes signed_bytes;
    signed_bytes.reserve(domain.size() + payload->size());
    signed_bytes.insert(signed_bytes.end(), domain.begin(), domain.end());
    signed_bytes.insert(signed_bytes.end(), payload->begin(), payload->end());
    for (const auto& key_text : keys) {
        const auto key = core::base64url_decode(key_text);
        if (!key || key->size() != 32) continue;
        std::array<std::uint8_t, 32> k{};
        std::copy(key->begin(), key->end(), k.begin());
        // The id comes from the key that verified, not from the document, so attestation_parse can
        // compare it with the signed kid. If no key matches, or the list is empty, the call fails
        // with reg_bad_signature.
        if (ed25519_verify(k, *sig, signed_bytes)) return {std::move(*payload), key_id(k)};
    }
    fail("reg_bad_signature");
}

// Equal neighbours fail, so a list that passes has no duplicates. Empty and one-element lists
// pass.
bool strictly_ascending(const std::vector<std::string>& list) {
    for (std::size_t i = 1; i < list.size(); ++i)
        if (!(list[i - 1] < list[i])) return false;
    return true;
}

namespace {

// Upper-case digits are refused because the hash is later compared as text, where a second
// spelling would not match.
bool lower_hex64(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

Attestation attestation_parse(std::span<const std::uint8_t> envelope, const RegistryKeys& keys) {
    const auto verified = envelope_verify(envelope, kAttestationMaxBytes, kAttestationDomain, keys);
    const auto j = signed_json::parse(as_text(verified.payload));
    if (!j) fail("reg_bad_format");
    // The order here fixes both the array form and the indexes 0 to 11 used below; moving a name
    // means changing the index that reads it.
    static const std::vector<std::string> names{"type",    "v",          "kid",           "id",
                                                "version", "sha256",     "permissions",   "net",
                                                "author_key", "review_sha256", "reviewed_at", "signed_at"};
    std::vector<const nlohmann::json*> s;
    Attestation a;
    using namespace signed_json;
    if (!record(*j, names, names.size(), s) || !read_text(*s[0], a.type) || !read_u32(*s[1], a.v) ||
        !read_text(*s[2], a.kid) || !read_text(*s[3], a.id) || !read_text(*s[4], a.version) ||
        !read_text(*s[5], a.sha256) || !read_texts(*s[6], a.permissions) || !read_texts(*s[7], a.net) ||
        !read_text(*s[8], a.author_key) || !read_text(*s[9], a.review_sha256) || !read_i64(*s[10], a.reviewed_at) ||
        !read_i64(*s[11], a.signed_at))
        fail("reg_bad_format");
    if (a.type != "qelext-attestation" || a.v != 1) fail("reg_bad_format");
    // The payload names its signing key, and that must be the key that verified the envelope.
    if (a.kid != verified.kid) fail("reg_kid");
    if (!valid_ext_id(a.id) || !valid_release_version(a.version) || !lower_hex64(a.sha256) ||
        !lower_hex64(a.review_sha256) || !strictly_ascending(a.permissions) || !strictly_ascending(a.net))
        fail("reg_bad_format");
    return a;
}

VerifiedRelease attestation_verify(std::span<const std::uint8_t> envelope, std::span<const std::uint8_t> package,
                                   const RegistryKeys& keys) {
    Attestation a = attestation_parse(envelope, keys);
    // The hash is compared before package_validate reads the package, so bytes other than the
    // attested ones are not parsed.
    if (core::bytes_sha256_hex(package) != a.sha256) fail("reg_mismatch", "sha256");
    ValidatedPackage pkg = package_validate(package);
    const Manifest& m = pkg.manifest;
    if (m.id != a.id) fail("reg_mismatch", "id");
    if (m.version != a.version) fail("reg_mismatch", "version");
    const auto key = core::base64url_decode(a.author_key);
    // The length is tested first because std::equal takes its count from the first range and would
    // read past the 32 bytes of a longer key.
    if (!key || key->size() != 32 || !std::equal(key->begin(), key->end(), pkg.author_key.begin()))
        fail("reg_mismatch", "author_key");
    // The manifest may list entries in any order, while attestation_parse has already required
    // ascending lists. Sorting a copy makes them comparable; a repeated manifest entry still
    // mismatches.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    if (sorted(m.permissions) != a.permissions) fail("reg_mismatch", "permissions");
    if (sorted(m.net) != a.net) fail("reg_mismatch", "net");
    return {std::move(a), std::move(pkg)};
}

namespace {

struct VersionParts {
    std::vector<std::uint64_t> core;
    bool has_pre = false;
    std::vector<std::string_view> pre;
};

// Returns nothing for empty text, a non-digit or a value beyond 64 bits. Callers use that to tell
// numeric parts from textual ones.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Empty parts are kept, so n dots give n + 1 parts and an empty text gives one empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto at = s.find('.', start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// Splits "1.2.0-rc.1+b5" into the core 1, 2, 0 and the pre-release parts "rc" and "1". The part
// after the plus is cut first, so a dash inside it does not start a pre-release. The views point
// into the caller's text.
VersionParts read_version(std::string_view v) {
    if (const auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
    VersionParts p;
    std::string_view core_text = v;
    if (const auto dash = v.find('-'); dash != std::string_view::npos) {
        core_text = v.substr(0, dash);
        p.has_pre = true;
        p.pre = split_dots(v.substr(dash + 1));
    }
    // A core part that is not a number counts as 0, so reading a version does not fail.
    for (auto part : split_dots(core_text)) p.core.push_back(number(part).value_or(0));
    return p;
}

int cmp(auto a, auto b) { return a < b ? -1 : a > b ? 1 : 0; }

}  // namespace

int version_compare(std::string_view a_text, std::string_view b_text) {
    const auto a = read_version(a_text), b = read_version(b_text);
    for (std::size_t i = 0; i < std::min(a.core.size(), b.core.size()); ++i)
        if (const int c = cmp(a.core[i], b.core[i])) return c;
    // When the shared parts are equal the shorter core is less: "1.2" comes before "1.2.0".
    if (const int c = cmp(a.core.size(), b.core.size())) return c;
    // A version without a pre-release ranks above one with it, so the flags are negated:
    // "1.0.0-rc" against "1.0.0" compares 0 with 1 and gives -1.
    if (!a.has_pre || !b.has_pre) return cmp(!a.has_pre, !b.has_pre);
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        // Two numeric parts compare by value, so "rc.2" comes before "rc.10"; as text the order
        // would be reversed. A numeric part ranks below a textual one.
        const auto na = number(a.pre[i]), nb = number(b.pre[i]);
        int c;
        if (na && nb) c = cmp(*na, *nb);
        else if (na) c = -1;
        else if (nb) c = 1;
        else c = cmp(a.pre[i], b.pre[i]);
        if (c) return c;
    }
    // With all shared parts equal, the longer pre-release is greater: "alpha" comes before
    // "alpha.1".
    return cmp(a.pre.size(), b.pre.size());
}

}  // namespace ovik::extensions
