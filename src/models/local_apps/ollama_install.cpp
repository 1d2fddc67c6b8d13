/*
 * Downloads an installer into a private folder and hands it to a check supplied by the caller. One
 * coroutine drives the steps and sends file work to the blocking pool, sharing the open descriptor
 * with those jobs. Pieces gather in a batch that is written once large enough, while progress goes
 * to the channel. The result is true when the check passed and false after a cancel or a short
 * body; other failures throw an Error.
 */
#include "models/local_apps/ollama_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/crypto.hpp"
#include "core/endpoints.hpp"
#include "core/error.hpp"
#include "core/fd_write.hpp"
#include "models/download_client.hpp"
#include "models/download_flags.hpp"
#include "models/install_redirect.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;

namespace ovik::models {
namespace {

constexpr std::uint64_t kInstallProgressStep = 4'194'304;
constexpr std::size_t kInstallWriteBatch = 1'048'576;

// Closes the file when the coroutine ends early by an exception; -1 means there is nothing to
// close.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool write_all(int fd, const std::string& data) { return core::fd_write_all(fd, core::as_bytes(data)) == 0; }

fs::path default_temp_parent() {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    // An empty or relative value is ignored, and the application's data folder is used instead.
    if (run && *run == '/') return run;
    return platform::app_data_dir() / "tmp";
}

void send_quietly(const ipc::Channel& channel, const ipc::Json& message) {
    try {
        channel.send(message);
    } catch (...) {
        // The page has gone; the install goes on.
    }
}

enum class Body { Complete, Incomplete, Cancelled, Failed };

}  // namespace

std::optional<fs::path> private_temp_folder(const fs::path& parent) {
    std::error_code ec;
    // The error is not looked at here because mkdir below fails if the parent is missing.
    fs::create_directories(parent, ec);
    const fs::path dir = parent / "QelVode";
    // A folder left from an earlier run is accepted, but only if it passes the test below. The
    // mode must be exactly 0700: a folder with 0755 is refused, not corrected.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat st{};
    // lstat: a planted link is refused, not followed.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0700)
        return std::nullopt;
    return dir;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): engine and flags (a managed state's) outlive the runtime's tasks
core::Task<bool> ollama_install(core::HttpEngine& engine, InstallFlags& flags, ipc::Channel channel, InstallOptions o) {
    BusyGuard busy = download_busy_guard(flags.busy);
    // Clears a cancel left over from an earlier run; one set after this point is seen by the read
    // loop.
    flags.cancel.store(false);
    // No check for this platform: refuse before anything is downloaded or run.
    if (!o.check) throw Error("unsigned");
    core::Runtime& rt = engine.runtime();

    const fs::path parent = o.temp_parent.empty() ? default_temp_parent() : o.temp_parent;
    auto folder_task = rt.run_blocking([parent] { return private_temp_folder(parent); });
    const auto folder = co_await std::move(folder_task);
    if (!folder) throw Error("download");
    const fs::path installer = *folder / "OllamaSetup.exe";
    // The file system error is dropped, so a file that is missing or cannot be deleted does not
    // replace the outcome being reported.
    auto remove_installer = [&rt, installer]() -> core::Task<void> {
        auto rm = rt.run_blocking([installer] {
            std::error_code ec;
            fs::remove(installer, ec);
        });
        co_await std::move(rm);
    };

    DownloadClientOptions dl;
    dl.max_redirects = 9;  // ten addresses visited at most
    const DownloadClient client = download_client(
        engine, [](const std::string& target) { return ollama_install_redirect(target, {}) == Redirect::Follow; }, dl);
    const std::string site = o.site.empty() ? core::endpoints().ollama_site : o.site;
    auto get = client.get(site + "/download/OllamaSetup.exe");
    DownloadClient::Result result = co_await std::move(get);
    auto* answer_p = std::get_if<std::unique_ptr<HttpAnswer>>(&result);
    if (!answer_p || (*answer_p)->status() < 200 || (*answer_p)->status() > 299) throw Error("download");
    HttpAnswer& answer = **answer_p;
    // 0 stands for an unknown length, both in the progress messages and in the completeness test
    // at the end of the body.
    const std::uint64_t total = answer.content_length().value_or(0);

    auto file = std::make_shared<Fd>();
    auto open_task = rt.run_blocking([installer, file] {
        // O_TRUNC discards what an earlier download left, and O_NOFOLLOW makes the open fail if
        // the name is a symbolic link.
        file->fd = ::open(installer.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        return file->fd >= 0;
    });
    if (!co_await std::move(open_task)) {
        auto rm = remove_installer();
        co_await std::move(rm);
        throw Error("download");
    }

    std::uint64_t done = 0, reported = 0;
    std::string batch, piece;
    auto flush = [&rt, file](std::string& pending) {
        // The exchange gives the job its own bytes and leaves the batch empty for the next pieces.
        // Callers await each write before going on, which keeps the writes in order.
        return rt.run_blocking([file, data = std::exchange(pending, {})] { return write_all(file->fd, data); });
    };
    Body outcome = Body::Complete;
    for (;;) {
        const auto r = co_await answer.next_piece(piece);
        if (r == BodySource::Read::Failed) {
            outcome = Body::Failed;
            break;
        }
        if (r == BodySource::Read::End) {
            if (!batch.empty()) {
                auto w = flush(batch);
                if (!co_await std::move(w)) {
                    outcome = Body::Failed;
                    break;
                }
            }
            // Flushed to disk before the download counts as complete, so that a delayed write
            // error shows up here.
            auto sync = rt.run_blocking([file] { return ::fsync(file->fd) == 0; });
            if (!co_await std::move(sync)) outcome = Body::Failed;
            else outcome = (total == 0 || done == total) ? Body::Complete : Body::Incomplete;
            break;
        }
        // Looked at only when a piece has arrived: once the body has ended, a cancel no longer
        // stops the check.
        if (flags.cancel.load()) {
            outcome = Body::Cancelled;
            break;
        }
        done += piece.size();
        batch += piece;
        if (batch.size() >= kInstallWriteBatch) {
            auto w = flush(batch);
            if (!co_await std::move(w)) {
                outcome = Body::Failed;
                break;
            }
        }
        // Counts bytes received since the last message. With pieces of 3 MiB, messages go out at 6
        // and 12 MiB, not at 3 or 9.
        if (done - reported >= kInstallProgressStep) {
            reported = done;
            // Keys in ascending order, as the page reads them.
            send_quietly(channel, ipc::Json{{"done", done}, {"t", "progress"}, {"total", total}});
        }
    }
    auto close_task = rt.run_blocking([file] {
        ::close(file->fd);
        // Keeps the destructor from closing the same number again, which by then may belong to
        // another file.
        file->fd = -1;
    });
    co_await std::move(close_task);
    if (outcome != Body::Complete) {
        auto rm = remove_installer();
        co_await std::move(rm);
        if (outcome == Body::Failed) throw Error("download");
        co_return false;
    }

    send_quietly(channel, ipc::Json{{"t", "verifying"}});
    // Exceptions become text inside the job and are thrown again by the coroutine. An Error keeps
    // its own code; anything else becomes "run".
    auto check = rt.run_blocking([check = o.check, installer]() -> std::optional<std::string> {
        try {
            check(installer);
            return std::nullopt;
        } catch (const Error& e) {
            return std::string(e.what());
        } catch (...) {
            return std::string("run");
        }
    });
    if (auto failure = co_await std::move(check)) throw Error(*failure);
    co_return true;
}

}  // namespace ovik::models
