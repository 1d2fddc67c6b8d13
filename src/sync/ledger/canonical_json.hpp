#pragma once
// The canonical JSON text every device writes identically (no whitespace, members in byte
// order, its own number form) and the content hashes taken over it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ovik::sync {

// Appends the canonical text of `value` to `out`. Whether a number is an integer or a float
// is what the reader decided (100 stays 100, 1e2 and 1.0 are floats).
void canonical_json(const nlohmann::json& value, std::string& out);
std::string canonical_json(const nlohmann::json& value);

// Lower-case hex SHA-256 of the canonical text.
std::string content_hash(const nlohmann::json& value);

// The hash the ledger records for an item's body: the content hash, except that a `setting`
// whose body is a string is hashed as the JSON value the string holds (when it parses), so
// spacing and member order of the stored text do not matter.
std::string sync_item_body_key(std::string_view kind, const nlohmann::json& body);

// The first 12 bytes of SHA-256 as 24 hex digits: a short change token, never a content hash.
std::string bytes_hash(std::span<const std::uint8_t> bytes);
std::string bytes_hash(std::string_view text);

}  // namespace ovik::sync
