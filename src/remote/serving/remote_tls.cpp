/*
 * Gets the server's certificate pair and turns it into a TLS context. remote_tls_material reuses
 * the pair stored in the folder when the recorded names match, and otherwise has remote_make_cert
 * create one and writes it out. remote_server_tls then loads a pair, whichever way it was
 * obtained. The three files in the folder are the shared state, and one mutex keeps calls in this
 * process from interleaving their reads and writes.
 */
#include "remote/serving/remote_tls.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "core/http2_conn.hpp"
#include "core/utf8.hpp"
#include "platform/paths.hpp"
#include "core/self_signed_cert.hpp"

namespace ovik::remote {

namespace fs = std::filesystem;

namespace {

std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

std::mutex& cert_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::string remote_cert_folder() { return (platform::app_data_dir() / "remote").string(); }

std::optional<std::string> computer_name() {
    char buf[256] = {};
    // The size passed leaves the last zero byte untouched, so the name stays terminated even if
    // gethostname cuts it short without a terminator.
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
    std::string name(buf);
    // A name that is not UTF-8 is dropped, and the certificate is then made without it.
    if (!core::valid_utf8(name)) return std::nullopt;
    return name;
}

RemotePem remote_make_cert(const std::vector<std::string>& names, const std::optional<std::string>& host) {
    core::SelfSignedSpec spec{"qel-vode remote", {"localhost"}};
    spec.alt_names.insert(spec.alt_names.end(), names.begin(), names.end());
    if (host) spec.alt_names.push_back(*host);
    // 1975-01-01 to 4096-01-01: it never expires in practice; phones pin it once.
    spec.fixed_validity = {"19750101000000Z", "40960101000000Z"};
    return core::make_self_signed(spec);
}

RemotePem remote_tls_material(const std::string& folder, const std::vector<std::string>& names, bool regenerate,
                              const std::optional<std::string>& host) {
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
    // Names "a" and "b" give "a,b", so a changed order counts as a change. `host` is not part of
    // the text: a new computer name alone does not replace the pair.
    for (std::size_t i = 0; i < names.size(); ++i) want += (i ? "," : "") + names[i];
    if (!regenerate) {
        auto cert = core::read_utf8_file(cert_path);
        auto key = core::read_utf8_file(key_path);
        // A missing names file reads as empty text, which matches only an empty list of names.
        // Whether certificate and key belong together is left to remote_server_tls.
        if (cert && key && trimmed(core::read_utf8_file(for_path).value_or("")) == want) return {std::move(*cert), std::move(*key)};
    }
    RemotePem fresh = remote_make_cert(names, host);
    core::write_atomic(cert_path.string(), fresh.cert_pem, 0644);
    core::write_atomic(key_path.string(), fresh.key_pem, 0600);
    try {
        // Written last: when the names have changed, stopping before this point leaves the old
        // names on record, and the next call makes a new pair.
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
        // OpenSSL keeps errors in a per-thread queue; leftovers could be taken for the failure of
        // a later TLS call on this thread.
        ERR_clear_error();
        throw Error(e.code().message());
    }
    // A mismatched pair is reported here as an Error instead of surfacing later in handshakes.
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) throw Error(core::openssl_error("key does not match the certificate"));
    core::offer_http2(*ctx);
    return ctx;
}

}  // namespace ovik::remote
