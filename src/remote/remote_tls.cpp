/*
 * Makes, stores and reloads the self-signed certificate and key behind the remote server's TLS.
 * remote_tls_material hands out the pair: it reuses the PEM files in a folder while the recorded
 * name list still matches, and otherwise calls remote_make_cert and writes the result back. The
 * RemotePem then goes to remote_server_tls, which builds the server context and installs the ALPN
 * callback. Work on the files runs under one process-wide mutex, and checked OpenSSL failures
 * surface as Error.
 */
#include "remote/remote_tls.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "core/utf8.hpp"
#include "platform/paths.hpp"

namespace ovik::remote {

namespace fs = std::filesystem;

namespace {

std::string openssl_error(const char* what) {
    // Takes the oldest queued error of this thread, then empties the queue so that a later failure
    // cannot report a leftover from this one. With an empty queue the result is just `what`.
    unsigned long code = ERR_get_error();
    char buf[256] = {};
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return std::string(what) + (code != 0 ? std::string(": ") + buf : std::string());
}

// A missing file, a read error and invalid UTF-8 all give nothing, which remote_tls_material takes
// as a reason to make a new pair.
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

std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return {};
    // For " a,b\n" the first kept index is 1 and the last is 3, so the length is 3 - 1 + 1 = 3.
    return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into memory the BIO owns, with no terminating NUL promised, so the text is
    // copied by length while the BIO is alive.
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

bool is_ip(const std::string& s) {
    // 16 bytes fit an IPv6 address; an IPv4 one fills the first 4.
    unsigned char buf[16];
    return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::mutex& cert_mutex() {
    static std::mutex m;
    return m;
}

// ALPN: HTTP/1.1 only (the server speaks no HTTP/2).
int alpn_select(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
    // ALPN wire form: a length byte, here 8, before the 8 characters of the name. It is static
    // because the chosen pointer may lead into it after the callback returns.
    static const unsigned char ours[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    // Without a common protocol OpenSSL may still fill in `chosen`, so it is passed on only when
    // negotiated. NOACK lets the handshake go on without ALPN.
    if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours, in, inlen) != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::string remote_cert_folder() { return (platform::app_data_dir() / "remote").string(); }

std::optional<std::string> computer_name() {
    char buf[256] = {};
    // Passing one byte less than the buffer keeps the last zero in place, so a truncated name is
    // still terminated.
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
    std::string name(buf);
    if (!core::valid_utf8(name)) return std::nullopt;
    return name;
}

RemotePem remote_make_cert(const std::vector<std::string>& names, const std::optional<std::string>& host) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) throw Error(openssl_error("key generation failed"));
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!cert) throw Error(openssl_error("certificate generation failed"));
    // The field counts from zero: 2 means X.509 v3, the version that allows the subjectAltName
    // extension added below.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) throw Error(openssl_error("certificate generation failed"));
    // Clearing the top bit keeps the DER integer positive without an extra leading zero byte: a
    // first byte of 0xFF becomes 0x7F.
    serial[0] &= 0x7F;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
    // 1975-01-01 to 4096-01-01: it never expires in practice; phones pin it once.
    if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1 ||
        ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1)
        throw Error(openssl_error("certificate generation failed"));
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("qel-vode remote"), -1, -1, 0);
    // Issuer equals subject because the certificate is signed with its own key.
    X509_set_issuer_name(cert.get(), subject);
    X509_set_pubkey(cert.get(), key.get());

    std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> sans(sk_GENERAL_NAME_new_null(), GENERAL_NAMES_free);
    // IP addresses need their own entry type, since TLS clients match them against IP entries and
    // not DNS ones. Ownership moves step by step: set0_value gives the string to `g`, and the push
    // gives `g` to `sans`, which frees them all.
    const auto add = [&sans](const std::string& n) {
        GENERAL_NAME* g = nullptr;
        if (is_ip(n)) {
            ASN1_OCTET_STRING* ip = a2i_IPADDRESS(n.c_str());
            if (ip == nullptr) throw Error(openssl_error("certificate generation failed"));
            g = GENERAL_NAME_new();
            GENERAL_NAME_set0_value(g, GEN_IPADD, ip);
        } else {
            ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
            ASN1_STRING_set(dns, n.data(), static_cast<int>(n.size()));
            g = GENERAL_NAME_new();
            GENERAL_NAME_set0_value(g, GEN_DNS, dns);
        }
        sk_GENERAL_NAME_push(sans.get(), g);
    };
    add("localhost");
    for (const auto& n : names) add(n);
    if (host) add(*host);
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, sans.get(), 0, X509V3_ADD_DEFAULT) != 1)
        throw Error(openssl_error("certificate generation failed"));
    // Signing comes after every field and extension is set, because the signature covers them; a
    // later change would invalidate it.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw Error(openssl_error("certificate signing failed"));

    std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new(BIO_s_mem()), BIO_free), cb(BIO_new(BIO_s_mem()), BIO_free);
    if (PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(cb.get(), cert.get()) != 1)
        throw Error(openssl_error("PEM serialisation failed"));
    return {bio_text(cb.get()), bio_text(kb.get())};
}

RemotePem remote_tls_material(const std::string& folder, const std::vector<std::string>& names, bool regenerate,
                              const std::optional<std::string>& host) {
    // Held through the check and the writes, so two callers in this process cannot both find no
    // match and mix their files.
    std::lock_guard lock(cert_mutex());
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw Error(os_error_text(ec));
    // A folder holding a private key: ours alone.
    if (::chmod(folder.c_str(), 0700) != 0) throw_os_error(errno);
    const fs::path cert_path = fs::path(folder) / "remote-cert.pem";
    const fs::path key_path = fs::path(folder) / "remote-key.pem";
    const fs::path for_path = fs::path(folder) / "remote-cert.for";
    std::string want;
    // {"a", "b"} becomes "a,b". Order counts, so the same names in another order cause a new pair,
    // while `host` takes no part in the comparison.
    for (std::size_t i = 0; i < names.size(); ++i) want += (i ? "," : "") + names[i];
    if (!regenerate) {
        auto cert = read_utf8(cert_path);
        auto key = read_utf8(key_path);
        // A missing marker file counts as an empty list, so it matches only when `names` is empty
        // too.
        if (cert && key && trimmed(read_utf8(for_path).value_or("")) == want) return {std::move(*cert), std::move(*key)};
    }
    RemotePem fresh = remote_make_cert(names, host);
    core::write_atomic(cert_path.string(), fresh.cert_pem, 0644);
    // The key is readable by the owner only, unlike the certificate and the name list.
    core::write_atomic(key_path.string(), fresh.key_pem, 0600);
    try {
        core::write_atomic(for_path.string(), want, 0644);
    } catch (const std::exception&) {
        // The pair stays valid; the next start simply makes a new one.
    }
    return fresh;
}

std::shared_ptr<boost::asio::ssl::context> remote_server_tls(const RemotePem& pem) {
    namespace ssl = boost::asio::ssl;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    try {
        ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
        ctx->use_certificate(boost::asio::buffer(pem.cert_pem), ssl::context::pem);
        ctx->use_private_key(boost::asio::buffer(pem.key_pem), ssl::context::pem);
    } catch (const boost::system::system_error& e) {
        // Boost has already put the failure into the exception; the thread's OpenSSL queue is
        // emptied so later calls do not see it.
        ERR_clear_error();
        throw Error(e.code().message());
    }
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) throw Error(openssl_error("key does not match the certificate"));
    SSL_CTX_set_alpn_select_cb(ctx->native_handle(), alpn_select, nullptr);
    return ctx;
}

}  // namespace ovik::remote
