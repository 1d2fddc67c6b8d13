/*
 * Moves a body from the network into a file while hashing the same bytes. Pieces are awaited one
 * at a time and gathered into a batch; each full batch is written and hashed on the blocking pool,
 * and is awaited before the next piece is read. That wait keeps the file and the hash in the order
 * of arrival. Success needs the last batch written, the file synced and the declared length met.
 * The helpers below send progress to the page and compare the finished digest with a published
 * one.
 */
#include "models/download_to_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include <openssl/evp.h>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/fd_write.hpp"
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
    // Zero is success and a positive result is an errno value; a negative one has no system error
    // behind it and gets a fixed text.
    const int failure = core::fd_write_all(fd, core::as_bytes(data));
    if (failure == 0) return std::nullopt;
    return failure > 0 ? os_error_text(failure) : std::string("failed to write whole buffer");
}

}  // namespace

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks; answer, cancel, progress are the awaiting caller's, which awaits this where it is made
core::Task<DownloadOutcome> download_to_file(core::Runtime& rt, BodySource& answer, std::filesystem::path path,
                                             const std::atomic<bool>& cancel, DownloadProgress& progress) {
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
    const auto declared = answer.content_length();
    // Shared with each job on the pool, so the descriptor stays open until the last holder is
    // done, then closes by itself.
    auto file = std::make_shared<Fd>();
    auto open_task = rt.run_blocking([&path, file] {
        // O_TRUNC drops what an earlier attempt left, so a download starts from byte zero and the
        // hash covers the whole file.
        file->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        return file->fd < 0 ? errno : 0;
    });
    const int opened = co_await std::move(open_task);
    if (opened != 0) co_return failed(os_error_text(opened));

    std::shared_ptr<EVP_MD_CTX> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) co_return failed("sha256 unavailable");

    // Writes and hashes one batch on the blocking pool; nothing or the failure's text.
    auto flush = [&rt, file, sha](std::string& pending) {
        // std::exchange moves the bytes into the job and leaves the caller's batch empty, ready
        // for the next pieces.
        return rt.run_blocking([file, sha, batch = std::exchange(pending, {})]() -> std::optional<std::string> {
            // Bytes are hashed only after they were written, so the digest never covers data whose
            // write failed.
            if (auto err = write_all(file->fd, batch)) return err;
            EVP_DigestUpdate(sha.get(), batch.data(), batch.size());
            return std::nullopt;
        });
    };

    std::uint64_t written = 0;
    std::string batch;
    std::string piece;
    for (;;) {
        const auto r = co_await answer.next_piece(piece);
        if (r == BodySource::Read::End) break;
        // Cancel is looked at only when a piece has arrived. An end of body is handled above, so a
        // flag set after the last piece no longer stops the download. The piece that comes with
        // the cancel is dropped.
        const bool cancelled = r == BodySource::Read::Piece && cancel.load();
        if (r == BodySource::Read::Failed || cancelled) {
            // What arrived before stays in the file, as if each piece had been written at once.
            if (!batch.empty()) {
                auto write = flush(batch);
                // The result of this write is ignored: the outcome is already a failure or a
                // cancel.
                co_await std::move(write);
            }
            if (!cancelled) co_return failed("network");
            DownloadOutcome o;
            o.kind = DownloadOutcome::Kind::Cancelled;
            co_return o;
        }
        batch += piece;
        written += piece.size();
        progress.done += piece.size();
        // A batch can exceed kWriteBatch by part of a piece. Pieces of 64 KiB would fill it after
        // 16.
        if (batch.size() >= kWriteBatch) {
            auto write = flush(batch);
            if (auto err = co_await std::move(write)) co_return failed(*err);
        }
        // Measured from the last report, not per file, because the counts may run on across
        // several files. If reported is 0 and done reaches 4,200,000, that is sent, and the next
        // report waits for at least 8,394,304. A remainder below the step is not reported here.
        if (progress.done - progress.reported >= kProgressStep) {
            progress.reported = progress.done;
            if (progress.sink) progress.sink(progress.done, progress.total);
        }
    }
    if (!batch.empty()) {
        auto write = flush(batch);
        if (auto err = co_await std::move(write)) co_return failed(*err);
    }
    auto sync = rt.run_blocking([file] { return ::fsync(file->fd) != 0 ? errno : 0; });
    const int synced = co_await std::move(sync);
    if (synced != 0) co_return failed(os_error_text(synced));
    // A body that ended early or ran long is treated as a network failure, though all its bytes
    // are on disk. Without a declared length there is nothing to compare.
    if (declared && *declared != written) co_return failed("network");

    DownloadOutcome o;
    o.kind = DownloadOutcome::Kind::Completed;
    unsigned int len = 0;
    EVP_DigestFinal_ex(sha.get(), o.digest.data(), &len);
    co_return o;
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
    // A missing published hash counts as a mismatch, so a file without one is not accepted.
    if (expected.empty()) return false;
    const std::string actual = core::hex(digest);
    if (expected.size() != actual.size()) return false;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        char c = expected[i];
        // Only the expected text is folded, since the digest's own hex is already lower case: 'B'
        // becomes 'b'.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != actual[i]) return false;
    }
    return true;
}

}  // namespace ovik::models
