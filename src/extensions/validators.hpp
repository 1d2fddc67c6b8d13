#pragma once
// The small rules the extension code shares: ids, versions, hosts, texts, package paths, the
// file-kind suffix, author keys and local service addresses.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ovik::extensions {

using AuthorKey = std::array<std::uint8_t, 32>;

bool valid_ext_id(std::string_view id);
// Semantic Versioning 2.0.0, at most 64 bytes.
bool valid_version(std::string_view v);
// valid_version without a pre-release or build part.
bool valid_release_version(std::string_view v);
bool valid_host(std::string_view host);
// Not blank after trimming Unicode white space, at most `limit` characters, no control
// character (line feeds included).
bool valid_text(std::string_view text, std::size_t limit);
// At most 500 characters; control characters refused except the line feed.
bool valid_description(std::string_view text);
bool valid_package_path(std::string_view path);
// After the last '.', A-Z lowered; "" without a '.'.
std::string file_suffix(std::string_view name);
// Trimmed, unpadded base64url of exactly 32 bytes.
std::optional<AuthorKey> author_key_decode(std::string_view text);
// The host as a URL parser serialises it, and the port; nothing when refused.
std::optional<std::pair<std::string, std::uint16_t>> local_service_normalize(std::string_view host, std::uint16_t port);

}  // namespace ovik::extensions
