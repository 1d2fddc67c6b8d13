#pragma once
// The extension package (a zip of a manifest, one script, assets and the author's Ed25519
// SIGNATURE): validation of untrusted bytes into a ValidatedPackage, or exactly one refusal.
// Nothing is extracted: files stay in memory, so no entry name ever becomes a path.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/manifest.hpp"
#include "extensions/validators.hpp"

namespace ovik::extensions {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kPackageMaxBytes = 2097152;
inline constexpr std::size_t kPackageMaxEntries = 64;
inline constexpr std::size_t kSoundMaxBytes = 1048576;

struct ValidatedPackage {
    Manifest manifest;
    std::string sha256;  // of the whole archive as received
    // Every file (directories excluded), in ascending byte order of names.
    std::map<std::string, Bytes> files;
    AuthorKey author_key{};
};

// Throws ovik::Error with the extension error text of the first failing step.
ValidatedPackage package_validate(std::span<const std::uint8_t> archive);

// "qelext-signature-v1\n" then, for every file but SIGNATURE in name order, the name, "\n",
// the hex SHA-256 of its content, "\n".
std::string signature_message(const std::map<std::string, Bytes>& files);

// Throws ext_err:bad_audio:{name} unless the content is a sound of the kind its suffix names.
void audio_file_check(std::string_view name, std::span<const std::uint8_t> content);

inline std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace ovik::extensions
