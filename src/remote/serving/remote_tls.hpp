#pragma once
// The phone server's certificate: a self-signed ECDSA P-256 certificate for "localhost", the
// machine's addresses and its name, kept in "remote" of the application data folder (0700;
// the key 0600) and reused while the addresses stay the same, in the same order.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "core/self_signed_cert.hpp"

namespace ovik::remote {

using RemotePem = core::PemPair;

// The application data folder's "remote".
std::string remote_cert_folder();

// The machine's name for the certificate (gethostname()), or nothing.
std::optional<std::string> computer_name();

// A new pair whose alternative names are "localhost", then `names` (IP-address entries where
// they parse as one), then `host` when given. Valid 1975-01-01 to 4096-01-01. Throws
// ovik::Error with the generator's text.
RemotePem remote_make_cert(const std::vector<std::string>& names, const std::optional<std::string>& host);

// The files as they are when both read as UTF-8 text and "remote-cert.for" (trimmed) equals
// the names joined by ","; otherwise (or with `regenerate`) a new pair written over them.
// Throws ovik::Error with the failure's text. Blocking; one process-wide lock around it.
RemotePem remote_tls_material(const std::string& folder, const std::vector<std::string>& names, bool regenerate,
                              const std::optional<std::string>& host = computer_name());

// The server's TLS configuration: the certificate alone as chain, its key, ALPN "http/1.1".
// Throws ovik::Error with the TLS library's text when it refuses them.
std::shared_ptr<boost::asio::ssl::context> remote_server_tls(const RemotePem& pem);

}  // namespace ovik::remote
