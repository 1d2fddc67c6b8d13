/*
 * Builds a two-level certificate chain with OpenSSL and returns it as PEM text. make_test_tls()
 * makes two P-256 keys, a self-signed CA and a leaf signed by that CA; new_cert() fills the fields
 * both share and add_ext() adds the extensions. Issuer name and extensions must be set before
 * X509_sign(), since the signature covers them.
 */
#include "fakes/test_tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace ovik::fakes {
namespace {

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied out before BIO_free().
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // With no cipher and no passphrase the key is written unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("test certificate extension");
    // X509_add_ext() stores a copy, so ext is still freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
    X509* cert = X509_new();
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Starting an hour back tolerates a clock that runs slightly behind; the end lies 30 days
    // ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    return cert;
}

}  // namespace

TestTls make_test_tls(const std::vector<std::string>& names) {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (ca_key == nullptr || key == nullptr) throw std::runtime_error("test key");

    X509* ca = new_cert(ca_key, "Loopback test CA", 1);
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(ca, ca_key, EVP_sha256());

    X509* leaf = new_cert(key, names.empty() ? "localhost" : names.front().c_str(), 2);
    X509_set_issuer_name(leaf, X509_get_subject_name(ca));
    std::string san;
    for (const auto& n : names) {
        if (!san.empty()) san += ",";
        const bool ip = n.find_first_not_of("0123456789.:") == std::string::npos;
        san += (ip ? "IP:" : "DNS:") + n;
    }
    add_ext(leaf, ca, NID_subject_alt_name, san);
    add_ext(leaf, ca, NID_basic_constraints, "CA:FALSE");
    X509_sign(leaf, ca_key, EVP_sha256());

    // The CA's private key is not returned, so nothing more can be signed by this CA once the
    // function ends.
    TestTls out{pem_of(ca), pem_of(leaf), pem_of(key)};
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
    return out;
}

}  // namespace ovik::fakes
