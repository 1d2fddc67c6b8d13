/*
 * Builds a P-256 key and a certificate signed with that same key, and returns both as PEM text
 * held in memory. Names that parse as IP addresses and DNS names become different kinds of
 * alternative name. OpenSSL objects sit in unique_ptrs, so a throw midway frees them, and failures
 * carry the library's queued error text.
 */
#include "core/self_signed_cert.hpp"

#include <arpa/inet.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/error.hpp"
#include "core/utf8.hpp"

namespace ovik::core {

namespace {

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The memory still belongs to the BIO and has no terminating NUL, so it is copied out by
    // length.
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

bool is_ip(const std::string& s) {
    // Scratch space for the parsed address; 16 bytes fit the larger, IPv6 form.
    unsigned char buf[16];
    return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

void add_alt_name(GENERAL_NAMES* sans, const std::string& n) {
    GENERAL_NAME* g = nullptr;
    if (is_ip(n)) {
        // The entry holds raw address octets, 4 for IPv4 or 16 for IPv6, not the text.
        ASN1_OCTET_STRING* ip = a2i_IPADDRESS(n.c_str());
        if (ip == nullptr) throw Error(openssl_error("certificate generation failed"));
        g = GENERAL_NAME_new();
        // set0 hands ip over to g, and the push below hands g to sans, so freeing the list frees
        // them all.
        GENERAL_NAME_set0_value(g, GEN_IPADD, ip);
    } else {
        ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
        ASN1_STRING_set(dns, n.data(), static_cast<int>(n.size()));
        g = GENERAL_NAME_new();
        GENERAL_NAME_set0_value(g, GEN_DNS, dns);
    }
    sk_GENERAL_NAME_push(sans, g);
}

}  // namespace

std::string openssl_error(const char* what) {
    unsigned long code = ERR_get_error();
    char buf[256] = {};
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    // Drops the remaining entries too, so a later failure does not report a stale one.
    ERR_clear_error();
    return std::string(what) + (code != 0 ? std::string(": ") + buf : std::string());
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = ss.str();
    if (!core::valid_utf8(text)) return std::nullopt;
    return text;
}

PemPair make_self_signed(const SelfSignedSpec& spec) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) throw Error(openssl_error("key generation failed"));
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!cert) throw Error(openssl_error("certificate generation failed"));
    // The field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) throw Error(openssl_error("certificate generation failed"));
    // With the top bit clear (0xFF becomes 0x7F), the DER integer needs no leading zero octet and
    // stays within 16.
    serial[0] &= 0x7F;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
    if (spec.fixed_validity) {
        // Also normalises the form: 20300101000000Z is stored as the two-digit-year UTCTime
        // 300101000000Z, as X.509 wants before 2050.
        if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), spec.fixed_validity->first.c_str()) != 1 ||
            ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), spec.fixed_validity->second.c_str()) != 1)
            throw Error(openssl_error("certificate generation failed"));
    } else {
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.valid_seconds);
    }
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                               -1, 0);
    // Issuer equal to subject marks the certificate as self-issued; the name is copied, so the
    // subject must be filled in first.
    X509_set_issuer_name(cert.get(), subject);
    X509_set_pubkey(cert.get(), key.get());

    std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> sans(sk_GENERAL_NAME_new_null(), GENERAL_NAMES_free);
    for (const auto& n : spec.alt_names) add_alt_name(sans.get(), n);
    // add1 encodes the list into the certificate, so sans keeps its ownership.
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, sans.get(), 0, X509V3_ADD_DEFAULT) != 1)
        throw Error(openssl_error("certificate generation failed"));
    // Signing comes last because the signature covers every field set above. X509_sign returns the
    // signature's size, hence the test against 0.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw Error(openssl_error("certificate signing failed"));

    std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new(BIO_s_mem()), BIO_free), cb(BIO_new(BIO_s_mem()), BIO_free);
    // No cipher is passed, so the key's PEM is unencrypted.
    if (PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(cb.get(), cert.get()) != 1)
        throw Error(openssl_error("PEM serialisation failed"));
    return {bio_text(cb.get()), bio_text(kb.get())};
}

}  // namespace ovik::core
