#include "models/download_to_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <openssl/evp.h>

#include "core/error.hpp"
#include "core/hex.hpp"

namespace ovik::models {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

DownloadOutcome failed(std::string text) {
    DownloadOutcome o;
    o.kind = DownloadOutcome::Kind::Failed;
    o.error = std::move(text);
    return o;
}

// Writes all of `data`, continuing after short writes; nothing or the failure's text.
std::optional<std::string> write_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error_text(errno);
        }
        if (n == 0) return std::string("failed to write whole buffer");
        off += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

}  // namespace

DownloadOutcome download_to_file(BodySource& answer, const std::filesystem::path& path, const std::atomic<bool>& cancel,
                                 DownloadProgress& progress) {
    const auto declared = answer.content_length();
    Fd file;
    file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file.fd < 0) return failed(os_error_text(errno));

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return failed("sha256 unavailable");

    std::uint64_t written = 0;
    std::string piece;
    for (;;) {
        const auto r = answer.next_piece(piece);
        if (r == BodySource::Read::Failed) return failed("network");
        if (r == BodySource::Read::End) break;
        if (cancel.load()) {
            DownloadOutcome o;
            o.kind = DownloadOutcome::Kind::Cancelled;
            return o;
        }
        if (auto err = write_all(file.fd, piece)) return failed(*err);
        EVP_DigestUpdate(sha.get(), piece.data(), piece.size());
        written += piece.size();
        progress.done += piece.size();
        if (progress.done - progress.reported >= kProgressStep) {
            progress.reported = progress.done;
            if (progress.sink) progress.sink(progress.done, progress.total);
        }
    }
    if (::fsync(file.fd) != 0) return failed(os_error_text(errno));
    if (declared && *declared != written) return failed("network");

    DownloadOutcome o;
    o.kind = DownloadOutcome::Kind::Completed;
    unsigned int len = 0;
    EVP_DigestFinal_ex(sha.get(), o.digest.data(), &len);
    return o;
}

void send_progress(const ipc::Channel& channel, std::uint64_t done, std::uint64_t total) {
    ipc::Json msg = ipc::Json::object();
    msg["done"] = done;
    msg["total"] = total;
    try {
        channel.send(msg);
    } catch (...) {
        // The page has gone; the download goes on.
    }
}

bool sha256_hex_matches(const std::string& expected, const core::Sha256Digest& digest) {
    if (expected.empty()) return false;
    const std::string actual = core::hex(digest);
    if (expected.size() != actual.size()) return false;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        char c = expected[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != actual[i]) return false;
    }
    return true;
}

}  // namespace ovik::models
