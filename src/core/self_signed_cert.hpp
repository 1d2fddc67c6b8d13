#pragma once
// Self-signed ECDSA P-256 certificates for the servers that phones and guests pin by
// fingerprint, and the PEM files they are kept in.
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovik::core {

struct PemPair {
    std::string cert_pem;
    std::string key_pem;  // PKCS #8
};

struct SelfSignedSpec {
    std::string common_name;
    std::vector<std::string> alt_names;  // IP-address entries where they parse as one, else DNS names
    // Validity: the two X.509 times ("YYYYMMDDHHMMSSZ") when given, else from now for `valid_seconds`.
    std::optional<std::pair<std::string, std::string>> fixed_validity;
    long valid_seconds = 0;
};

// A new key and certificate. Throws ovik::Error with the generator's text.
PemPair make_self_signed(const SelfSignedSpec& spec);

// The file's text when it reads whole and is UTF-8; otherwise nothing.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// `what`, then the TLS library's first queued error when there is one (the queue is cleared).
std::string openssl_error(const char* what);

}  // namespace ovik::core
