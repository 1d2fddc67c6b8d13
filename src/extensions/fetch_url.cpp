/*
 * Downloads a package from a link into memory and then saves it in a folder closed to other users.
 * ext_fetch_url is a coroutine: the settings read and the file write go through run_blocking, and
 * the network steps are awaited between them. The disk is not touched until the whole body has
 * arrived within the size cap. The content is not parsed here, so a saved file need not be a valid
 * package.
 */
#include "extensions/fetch_url.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "core/atomic_write.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/fd_write.hpp"
#include "core/sha256.hpp"
#include "core/url_scheme.hpp"
#include "core/utf8.hpp"
#include "extensions/ext_error.hpp"
#include "extensions/package.hpp"
#include "extensions/store.hpp"
#include "platform/paths.hpp"

namespace ovik::extensions {
namespace {

std::string reason_phrase(long status) {
    switch (status) {
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 410: return "Gone";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

void ensure_private_dir(const std::filesystem::path& dir) {
    // An existing folder is accepted at first, which is why type and owner are checked next. lstat
    // does not follow a link, so a link to a folder fails S_ISDIR. For an own folder of mode 0755,
    // 0755 & 077 is 055, so it is tightened to 0700.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_os_error(errno);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) throw_os_error(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw Error("the download folder " + dir.string() + " is not a folder of this user");
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) throw_os_error(errno);
}

// Temporary file created exclusively and never through a link, then renamed over the target.
void write_private_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
    static std::atomic<std::uint64_t> seq{0};
    // Process id and counter keep concurrent writes apart, across processes and within this one;
    // with O_EXCL a name that already exists is an error, not a file to reuse.
    const std::string tmp = target.string() + "." + std::to_string(::getpid()) + "." + std::to_string(seq++) + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw_os_error(errno);
    core::fd_write_all_or_close(fd, bytes);
    // The bytes must be on disk before the rename, or a power cut could leave the final name on an
    // incomplete file. errno is saved first because close may overwrite it.
    if (::fsync(fd) != 0) {
        const int e = errno;
        ::close(fd);
        throw_os_error(e);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        throw_os_error(e);
    }
    // The rename is an entry in the folder, so the folder needs its own sync to survive a power
    // cut.
    core::fsync_folder(target.parent_path().string());
}

}  // namespace

std::filesystem::path ext_downloads_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A variable that is set but empty counts as unset.
    const std::filesystem::path base =
        runtime && *runtime ? std::filesystem::path(runtime) / platform::kAppIdentifier : platform::app_data_dir();
    return base / "ext-downloads";
}

void ext_downloads_prepare(const std::filesystem::path& dir) {
    std::error_code ec;
    // The error is dropped here because ensure_private_dir then fails with its own if the parent
    // is still missing. The parent is held to the same rule as the folder, since whoever can write
    // to it could swap the folder.
    std::filesystem::create_directories(dir.parent_path(), ec);
    ensure_private_dir(dir.parent_path());
    ensure_private_dir(dir);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http, vault, db outlive the runtime's tasks
core::Task<std::string> ext_fetch_url(core::HttpEngine& http, vault::Vault& vault, db::Db& db, std::string url,
                                      FetchUrlPolicy policy) {
    auto trust = http.runtime().run_blocking([&] { return ext_trust_settings_load(vault, db); });
    if (!(co_await std::move(trust)).any_source) fail("any_source_off");
    const std::string trimmed(core::trim_unicode_space(core::valid_utf8(url) ? std::string_view(url) : std::string_view{}));
    const auto scheme = core::url_scheme(trimmed);
    if (!scheme) fail("net_bad_url");
    if (policy.https_only && *scheme != "https") fail("net_https_only");
    std::unique_ptr<models::GuardedAnswer> answer;
    std::optional<std::string> failure;
    try {
        auto op = policy.guard.fetch(http, std::chrono::seconds(60), trimmed, std::nullopt);
        answer = co_await std::move(op);
    } catch (const std::exception& e) {
        failure = error_text(e);
    }
    if (failure) fail("fetch_failed", *failure);
    // The earlier check saw just the link as given; redirects may have ended at another scheme, so
    // the final address is checked before the body is read.
    if (policy.https_only && answer->final_url().rfind("https://", 0) != 0) fail("net_https_only");
    if (answer->status() < 200 || answer->status() > 299) {
        const std::string phrase = reason_phrase(answer->status());
        // A known status reads "404 Not Found"; one outside the table, such as 418, gives the
        // number alone.
        fail("fetch_failed", std::to_string(answer->status()) + (phrase.empty() ? "" : " " + phrase));
    }
    // Refuses early when the server declares a length. The header may be absent or wrong, so the
    // loop below counts the real bytes as well.
    if (const auto length = answer->content_length(); length && *length > kPackageMaxBytes) fail("too_large");
    std::string body, piece;
    while (true) {
        const auto step = co_await answer->next_piece(piece);
        if (step == models::GuardedAnswer::Read::End) break;
        if (step == models::GuardedAnswer::Read::Failed) fail("fetch_failed", answer->failure_text());
        // Tested before appending, so body stays within the cap; a package of exactly
        // kPackageMaxBytes passes.
        if (body.size() + piece.size() > kPackageMaxBytes) fail("too_large");
        body += piece;
    }
    // The name depends on the content alone, so fetching the same package again replaces its own
    // file and different packages do not collide.
    const std::string name = "qelchat-ext-" + core::bytes_sha256_hex(core::as_bytes(body)) + ".qelext";
    auto write = http.runtime().run_blocking([&] {
        ext_downloads_prepare(policy.folder);
        const auto target = policy.folder / name;
        write_private_atomic(target, core::as_bytes(body));
        return core::utf8_lossy(target.string());
    });
    co_return co_await std::move(write);
}

}  // namespace ovik::extensions
