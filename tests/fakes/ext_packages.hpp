#pragma once
// Extension packages for tests: a small zip writer that can also lie (declared sizes, entry
// counts, symbolic links), Ed25519 keys made at run time, and signed packages built from a
// manifest and files.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovik::fakes {

struct ZipEntry {
    std::string name;
    std::string data;
    bool deflate = true;
    // Written in the headers in place of the real uncompressed size.
    std::optional<std::uint32_t> declared_size;
    bool symlink = false;
    bool utf8_flag = true;  // the general-purpose flag that marks names as UTF-8
};

struct ZipOptions {
    // Written as the end record's entry count in place of the real one.
    std::optional<std::uint16_t> eocd_count;
};

std::string zip_build(const std::vector<ZipEntry>& entries, ZipOptions options = {});

class SigningKey {
public:
    SigningKey();  // a fresh key
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    std::string public_b64url() const;
    std::string public_raw() const;
    std::string sign(const std::string& message) const;  // 64 raw bytes

private:
    void* pkey_;
};

std::string b64url(const std::string& bytes);
std::string sha256_hex_of(const std::string& bytes);

// A valid manifest for `key` ("main.js" as entry); `extra` members are merged in.
nlohmann::json manifest_for(const SigningKey& key, const std::string& id = "test.ext",
                            const std::string& version = "1.0.0", const nlohmann::json& extra = nlohmann::json::object());

// The signed message and its SIGNATURE text over `files` (SIGNATURE itself left out).
std::string signed_message(const std::map<std::string, std::string>& files);
std::string signature_text(const SigningKey& key, const std::map<std::string, std::string>& files);

// manifest.json, main.js and `extra` files, SIGNATURE added, zipped in name order.
std::map<std::string, std::string> package_files(const SigningKey& key, const nlohmann::json& manifest,
                                                 const std::map<std::string, std::string>& extra = {});
std::string package_zip(const std::map<std::string, std::string>& files);
std::string signed_package(const SigningKey& key, const nlohmann::json& manifest,
                           const std::map<std::string, std::string>& extra = {});

// A minimal valid sound of each kind.
std::string wav_bytes();

}  // namespace ovik::fakes
