#pragma once
// The host's certificate and key: a self-signed ECDSA P-256 pair for the one name
// "qel-chat-multiplayer", kept in the folder "multiplayer" of the application data folder
// (0700; the key 0600) and reused until it is reset. Guests trust it only by its fingerprint.
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/ssl/context.hpp>

#include "core/self_signed_cert.hpp"

namespace ovik::multiplayer {

inline constexpr const char* kCertName = "qel-chat-multiplayer";

// The application data folder's "multiplayer".
std::string mp_folder();

using TlsMaterial = core::PemPair;

// Both files as they are when both read as UTF-8 text; otherwise a new pair, the key written
// first, each file replaced whole. Throws ovik::Error with the failure's text. Blocking.
TlsMaterial mp_tls_material(const std::string& folder);

// A fresh self-signed pair (PEM texts).
TlsMaterial make_self_signed_pair();

// SHA-256 of the certificate's DER as 64 lower-case hexadecimal digits.
std::string mp_fingerprint(const std::string& cert_pem);

// The server's TLS configuration (TLS 1.2 and 1.3). Throws ovik::Error with the library's text.
std::shared_ptr<boost::asio::ssl::context> server_tls(const TlsMaterial& m);

// Deletes the certificate, then the key; missing files are no failure.
void mp_cert_files_remove(const std::string& folder);

}  // namespace ovik::multiplayer
