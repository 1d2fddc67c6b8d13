/*
 * Turns an Ed25519 secret into a self-signed certificate with credentials, and builds QUIC
 * sessions that judge the peer by its key alone. TlsIdentity holds the credentials;
 * tls_session_new attaches them, the protocol identifier and the verify callback to a session, and
 * stores a pointer into the caller's TlsBinding there. During the handshake the callback follows
 * that pointer back to the pin, checks the protocol, extracts the peer's key with
 * cert_ed25519_key, and records either `seen` or `refusal`. Setup failures throw, while the
 * callback reports through its return value.
 */
#include "platform/quic/quic_tls.hpp"

#include <cstring>
#include <ctime>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "core/ed25519.hpp"
#include "core/error.hpp"

namespace ovik::platform::quic {

namespace {

// TLS 1.3 alone, as QUIC requires; the middlebox compatibility mode has no place in QUIC.
constexpr const char* qtls_priority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

// GnuTLS reports errors as negative values, so zero and positive results pass.
void qtls_check(int rv, const char* what) {
    if (rv < 0) throw ovik::Error(std::string("TLS setup failed (") + what + "): " + gnutls_strerror(rv));
}

// Frees the handle on any way out of the scope, including a throw from qtls_check midway; the null
// test covers an init that failed.
struct QtlsKey {
    gnutls_x509_privkey_t key = nullptr;
    ~QtlsKey() { if (key) gnutls_x509_privkey_deinit(key); }
};
struct QtlsCert {
    gnutls_x509_crt_t crt = nullptr;
    ~QtlsCert() { if (crt) gnutls_x509_crt_deinit(crt); }
};
struct QtlsPubKey {
    gnutls_pubkey_t key = nullptr;
    ~QtlsPubKey() { if (key) gnutls_pubkey_deinit(key); }
};

// The peer's certificate must carry the pinned key (dialler) or any Ed25519 key, which becomes
// the remote id (acceptor). Chains, names and dates mean nothing between self-signed peers;
// TLS 1.3's CertificateVerify then proves the peer holds the key.
int qtls_verify_peer(gnutls_session_t session) {
    // The session holds &binding->ref, so the cast back works only while `ref` sits at offset 0 of
    // TlsBinding.
    auto* binding = reinterpret_cast<TlsBinding*>(gnutls_session_get_ptr(session));
    TlsPin& pin = binding->pin;
    if (!tls_alpn_matches(session, pin)) {
        pin.refusal = "the other side does not speak this protocol";
        return -1;
    }
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (!certs || count == 0) {
        pin.refusal = "the other side showed no certificate";
        return -1;
    }
    auto key = cert_ed25519_key(certs[0]);
    if (!key) {
        pin.refusal = "the other side's certificate holds no Ed25519 key";
        return -1;
    }
    // With `expected` empty, as for an acceptor, any Ed25519 key passes this point.
    if (pin.expected && *pin.expected != *key) {
        pin.refusal = "the other side's key is not the one dialled";
        return -1;
    }
    // Each refusal above returns before `seen` is touched, so a refused key is not recorded.
    pin.seen = key;
    return 0;
}

}  // namespace

TlsIdentity::TlsIdentity(const std::array<std::uint8_t, 32>& secret) {
    auto pub = core::ed25519_public(secret);
    QtlsKey key;
    qtls_check(gnutls_x509_privkey_init(&key.key), "key");
    gnutls_datum_t x{pub.data(), static_cast<unsigned>(pub.size())};
    gnutls_datum_t k{const_cast<unsigned char*>(secret.data()), static_cast<unsigned>(secret.size())};
    qtls_check(gnutls_x509_privkey_import_ecc_raw(key.key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k), "key");

    QtlsCert cert;
    qtls_check(gnutls_x509_crt_init(&cert.crt), "certificate");
    qtls_check(gnutls_x509_crt_set_version(cert.crt, 3), "certificate");
    unsigned char serial[8];
    qtls_check(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "certificate");
    // DER integers are signed: clearing the top bit keeps the serial from being negative, so a
    // first byte of 0xC3 becomes 0x43.
    serial[0] &= 0x7f;
    qtls_check(gnutls_x509_crt_set_serial(cert.crt, serial, sizeof serial), "certificate");
    std::time_t now = std::time(nullptr);
    qtls_check(gnutls_x509_crt_set_activation_time(cert.crt, now - 24 * 3600), "certificate");
    qtls_check(gnutls_x509_crt_set_expiration_time(cert.crt, now + 3650L * 24 * 3600), "certificate");
    const char cn[] = "qel";
    // sizeof counts the terminating zero, so 4 - 1 passes the three letters alone.
    qtls_check(gnutls_x509_crt_set_dn_by_oid(cert.crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn, sizeof cn - 1),
              "certificate");
    qtls_check(gnutls_x509_crt_set_key(cert.crt, key.key), "certificate");
    // Issuer and subject are the same certificate, which makes it self-signed. Signing comes last
    // since the signature covers the fields set above.
    qtls_check(gnutls_x509_crt_sign2(cert.crt, cert.crt, key.key, GNUTLS_DIG_SHA512, 0), "certificate");

    qtls_check(gnutls_certificate_allocate_credentials(&cred_), "credentials");
    int rv = gnutls_certificate_set_x509_key(cred_, &cert.crt, 1, key.key);
    // A constructor that throws does not get its destructor run, so the credentials are released
    // here before qtls_check raises the error.
    if (rv < 0) {
        gnutls_certificate_free_credentials(cred_);
        cred_ = nullptr;
        qtls_check(rv, "credentials");
    }
}

TlsIdentity::~TlsIdentity() {
    if (cred_) gnutls_certificate_free_credentials(cred_);
}

std::optional<std::array<std::uint8_t, 32>> cert_ed25519_key(const gnutls_datum_t& der) {
    QtlsCert cert;
    if (gnutls_x509_crt_init(&cert.crt) < 0) return std::nullopt;
    if (gnutls_x509_crt_import(cert.crt, &der, GNUTLS_X509_FMT_DER) < 0) return std::nullopt;
    if (gnutls_x509_crt_get_pk_algorithm(cert.crt, nullptr) != GNUTLS_PK_EDDSA_ED25519) return std::nullopt;
    QtlsPubKey pub;
    if (gnutls_pubkey_init(&pub.key) < 0) return std::nullopt;
    if (gnutls_pubkey_import_x509(pub.key, cert.crt, 0) < 0) return std::nullopt;
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{nullptr, 0};
    // On success GnuTLS allocates x.data, which this function must release; the earlier returns
    // have nothing of it to free.
    if (gnutls_pubkey_export_ecc_raw(pub.key, &curve, &x, nullptr) < 0) return std::nullopt;
    std::optional<std::array<std::uint8_t, 32>> out;
    if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        out.emplace();
        std::memcpy(out->data(), x.data, 32);
    }
    gnutls_free(x.data);
    return out;
}

// The caller owns the returned handle and ends it with gnutls_deinit. GnuTLS keeps only a pointer
// to the credentials, so `identity` must also outlive the session.
gnutls_session_t tls_session_new(const TlsIdentity& identity, TlsBinding* binding) {
    gnutls_session_t session = nullptr;
    unsigned flags = binding->pin.server ? GNUTLS_SERVER : GNUTLS_CLIENT;
    qtls_check(gnutls_init(&session, flags | GNUTLS_NO_END_OF_EARLY_DATA), "session");
    try {
        if (binding->pin.server) {
            if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0)
                throw ovik::Error("TLS setup failed (QUIC server session)");
            // A TLS server asks for no client certificate by default; without this the acceptor
            // would have no key to read.
            gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
        } else {
            if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0)
                throw ovik::Error("TLS setup failed (QUIC client session)");
        }
        qtls_check(gnutls_priority_set_direct(session, qtls_priority, nullptr), "priorities");
        qtls_check(gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, identity.credentials()), "credentials");
        gnutls_datum_t proto{reinterpret_cast<unsigned char*>(binding->pin.alpn.data()),
                             static_cast<unsigned>(binding->pin.alpn.size())};
        qtls_check(gnutls_alpn_set_protocols(session, &proto, 1, GNUTLS_ALPN_MANDATORY), "protocol identifier");
        gnutls_session_set_ptr(session, &binding->ref);
        gnutls_session_set_verify_function(session, qtls_verify_peer);
    } catch (...) {
        // The raw handle has no guard, so a failure after gnutls_init must release it here.
        gnutls_deinit(session);
        throw;
    }
    return session;
}

bool tls_alpn_matches(gnutls_session_t session, const TlsPin& pin) {
    gnutls_datum_t got{nullptr, 0};
    if (gnutls_alpn_get_selected_protocol(session, &got) != 0) return false;
    // Sizes are compared first, so memcmp stays within both buffers and a mere prefix does not
    // match.
    return got.size == pin.alpn.size() && std::memcmp(got.data, pin.alpn.data(), got.size) == 0;
}

}  // namespace ovik::platform::quic
