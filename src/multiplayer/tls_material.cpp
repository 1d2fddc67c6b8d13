/*
 * Makes, stores and loads the self-signed certificate and key that guests recognise by
 * fingerprint. mp_tls_material reuses the pair in the folder or writes a new one; its result can
 * be passed to server_tls for the listener, and its certificate to mp_fingerprint for the value
 * guests compare. After mp_cert_files_remove has deleted the files, the next mp_tls_material call
 * produces a new pair, and with it a new fingerprint.
 */
#include "multiplayer/tls_material.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "core/utf8.hpp"
#include "platform/paths.hpp"
#include "remote/cert_fingerprint.hpp"

namespace ovik::multiplayer {

namespace fs = std::filesystem;

namespace {

// Reports the oldest queued OpenSSL error and clears the rest, so that a later failure does not
// pick up a stale one.
std::string openssl_error(const char* what) {
    unsigned long code = ERR_get_error();
    char buf[256] = {};
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return std::string(what) + (code != 0 ? std::string(": ") + buf : std::string());
}

// Files that cannot be opened or read, or are not UTF-8, give nullopt, which mp_tls_material
// treats like a missing file.
std::optional<std::string> read_utf8(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = ss.str();
    if (!core::valid_utf8(text)) return std::nullopt;
    return text;
}

// The data pointer belongs to the BIO and has no promised terminating NUL, so the text is copied
// out by length.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

std::string mp_folder() { return (platform::app_data_dir() / "multiplayer").string(); }

TlsMaterial make_self_signed_pair() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) throw Error(openssl_error("key generation failed"));
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!cert) throw Error(openssl_error("certificate generation failed"));
    // X.509 counts versions from zero: 2 means v3, which the alternative-name extension needs.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) throw Error(openssl_error("certificate generation failed"));
    // Clears the top bit so the serial fits 16 bytes as a positive DER integer: 0xFF becomes 0x7F,
    // where otherwise a leading zero byte would be added.
    serial[0] &= 0x7F;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // Long-lived: the pair is reused until reset, and guests check only the fingerprint.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 365 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kCertName), -1, -1, 0);
    // The issuer is a copy of the subject, as self-signing requires, so the name has to be filled
    // in before this call.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    const std::string san = std::string("DNS:") + kCertName;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    if (ext == nullptr) throw Error(openssl_error("certificate generation failed"));
    // X509_add_ext stores a copy, so ext is still ours to free.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    // Signing comes last because the signature covers the fields set above.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw Error(openssl_error("certificate signing failed"));

    std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new(BIO_s_mem()), BIO_free), cb(BIO_new(BIO_s_mem()), BIO_free);
    // No cipher is given, so the key text is unencrypted; mp_tls_material writes it with mode
    // 0600.
    if (PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(cb.get(), cert.get()) != 1)
        throw Error(openssl_error("PEM serialisation failed"));
    return {bio_text(cb.get()), bio_text(kb.get())};
}

TlsMaterial mp_tls_material(const std::string& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw Error(os_error_text(ec));
    // A folder of keys: ours alone, and narrowed when it was made wider before.
    if (::chmod(folder.c_str(), 0700) != 0) throw_os_error(errno);
    const fs::path cert_path = fs::path(folder) / "mp-cert.pem";
    const fs::path key_path = fs::path(folder) / "mp-key.pem";
    auto cert = read_utf8(cert_path);
    auto key = read_utf8(key_path);
    if (cert && key) {
        struct stat st {};
        // Any group or other bit triggers the narrowing: 0644 & 077 is 044, while 0600 & 077 is 0.
        if (::stat(key_path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(key_path.c_str(), 0600);
        return {std::move(*cert), std::move(*key)};
    }
    // One missing or unreadable file is enough to replace both, since a certificate works only
    // with its own key.
    TlsMaterial fresh = make_self_signed_pair();
    core::write_atomic(key_path.string(), fresh.key_pem, 0600);
    core::write_atomic(cert_path.string(), fresh.cert_pem, 0644);
    return fresh;
}

// Drops the colons and lowercases the digits: AB:0C becomes ab0c.
std::string mp_fingerprint(const std::string& cert_pem) {
    std::string fp = remote::cert_fingerprint(cert_pem);
    std::string out;
    out.reserve(64);
    for (char c : fp)
        if (c != ':') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return out;
}

std::shared_ptr<boost::asio::ssl::context> server_tls(const TlsMaterial& m) {
    namespace ssl = boost::asio::ssl;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    try {
        // TLS 1.2 is the lowest version left enabled.
        ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        // Certificate first: OpenSSL then checks the key against it as the key loads, and a
        // mismatch is thrown.
        ctx->use_certificate_chain(boost::asio::buffer(m.cert_pem));
        ctx->use_private_key(boost::asio::buffer(m.key_pem), ssl::context::pem);
    } catch (const boost::system::system_error& e) {
        throw Error(e.code().message());
    }
    return ctx;
}

// Errors, a missing file among them, are ignored, and the second removal runs whatever the first
// did.
void mp_cert_files_remove(const std::string& folder) {
    std::error_code ec;
    fs::remove(fs::path(folder) / "mp-cert.pem", ec);
    fs::remove(fs::path(folder) / "mp-key.pem", ec);
}

}  // namespace ovik::multiplayer
