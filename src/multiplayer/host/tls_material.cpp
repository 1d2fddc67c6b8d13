/*
 * Keeps the host's key pair as two PEM files and turns it into a server TLS context.
 * mp_tls_material loads or creates the pair, whose texts server_tls and mp_fingerprint take;
 * mp_cert_files_remove makes the next load create a new one, with a new fingerprint.
 */
#include "multiplayer/host/tls_material.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "core/utf8.hpp"
#include "platform/paths.hpp"
#include "core/cert_fingerprint.hpp"
#include "core/self_signed_cert.hpp"

namespace ovik::multiplayer {

namespace fs = std::filesystem;

std::string mp_folder() { return (platform::app_data_dir() / "multiplayer").string(); }

TlsMaterial make_self_signed_pair() {
    // Long-lived: the pair is reused until reset, and guests check only the fingerprint.
    return core::make_self_signed({kCertName, {kCertName}, std::nullopt, 30L * 365 * 24 * 3600});
}

TlsMaterial mp_tls_material(const std::string& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw Error(os_error_text(ec));
    // A folder of keys: ours alone, and narrowed when it was made wider before.
    if (::chmod(folder.c_str(), 0700) != 0) throw_os_error(errno);
    const fs::path cert_path = fs::path(folder) / "mp-cert.pem";
    const fs::path key_path = fs::path(folder) / "mp-key.pem";
    auto cert = core::read_utf8_file(cert_path);
    auto key = core::read_utf8_file(key_path);
    // A certificate is of use only with its own key, so if either file cannot be read both are
    // made anew.
    if (cert && key) {
        struct stat st {};
        // The mask picks the group and other bits: 0644 leaves 044 and is narrowed, 0600 leaves 0
        // and is not touched.
        if (::stat(key_path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(key_path.c_str(), 0600);
        return {std::move(*cert), std::move(*key)};
    }
    TlsMaterial fresh = make_self_signed_pair();
    // In an empty folder, a stop between the two writes leaves a key alone, which the next call
    // treats as no pair.
    core::write_atomic(key_path.string(), fresh.key_pem, 0600);
    core::write_atomic(cert_path.string(), fresh.cert_pem, 0644);
    return fresh;
}

std::string mp_fingerprint(const std::string& cert_pem) {
    std::string fp = core::cert_fingerprint(cert_pem);
    std::string out;
    out.reserve(64);
    // Colons go and letters become lower case, so AB:0F turns into ab0f. The cast matters because
    // tolower is undefined for negative char values.
    for (char c : fp)
        if (c != ':') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return out;
}

std::shared_ptr<boost::asio::ssl::context> server_tls(const TlsMaterial& m) {
    namespace ssl = boost::asio::ssl;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    try {
        ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        ctx->use_certificate_chain(boost::asio::buffer(m.cert_pem));
        // The certificate is loaded first, so OpenSSL refuses a key that does not belong to it.
        ctx->use_private_key(boost::asio::buffer(m.key_pem), ssl::context::pem);
    } catch (const boost::system::system_error& e) {
        throw Error(e.code().message());
    }
    return ctx;
}

void mp_cert_files_remove(const std::string& folder) {
    // Errors land in ec instead of being thrown, so the key's removal is tried whatever happened
    // to the certificate.
    std::error_code ec;
    fs::remove(fs::path(folder) / "mp-cert.pem", ec);
    fs::remove(fs::path(folder) / "mp-key.pem", ec);
}

}  // namespace ovik::multiplayer
