#pragma once
// The TLS side of the QUIC link: a self-signed certificate made in memory over the endpoint's
// Ed25519 key, and sessions pinned to the key the caller expects. Certificates are only a
// carrier for the key here: chain, names and dates are never looked at.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace ovik::platform::quic {

// One endpoint's certificate and key, shared by all of its sessions.
class TlsIdentity {
public:
    // Throws ovik::Error when GnuTLS refuses the key.
    explicit TlsIdentity(const std::array<std::uint8_t, 32>& secret);
    ~TlsIdentity();
    TlsIdentity(const TlsIdentity&) = delete;
    TlsIdentity& operator=(const TlsIdentity&) = delete;
    gnutls_certificate_credentials_t credentials() const { return cred_; }

private:
    gnutls_certificate_credentials_t cred_ = nullptr;
};

// What a session's verify step learns and needs; it lives as long as the session.
struct TlsPin {
    bool server = false;
    std::string alpn;
    std::optional<std::array<std::uint8_t, 32>> expected;  // the dialler's pin
    std::optional<std::array<std::uint8_t, 32>> seen;      // the key the peer's certificate holds
    std::string refusal;                                   // why the verify step refused, when it did
};

// What the session's pointer leads to: ngtcp2's glue reads `ref` (the first member), the verify
// step reads `pin`.
struct TlsBinding {
    ngtcp2_crypto_conn_ref ref{};
    TlsPin pin;
};

// A session for QUIC (ngtcp2's GnuTLS glue configured, TLS 1.3 only, one mandatory ALPN, a
// certificate asked of the peer and checked against `binding->pin`). `binding` must outlive
// the session. Throws ovik::Error on failure.
gnutls_session_t tls_session_new(const TlsIdentity& identity, TlsBinding* binding);

// Whether the session negotiated exactly the pin's protocol identifier.
bool tls_alpn_matches(gnutls_session_t session, const TlsPin& pin);

// The Ed25519 public key of a DER certificate, or nothing for any other kind of key.
std::optional<std::array<std::uint8_t, 32>> cert_ed25519_key(const gnutls_datum_t& der);

}  // namespace ovik::platform::quic
