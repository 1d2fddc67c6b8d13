/*
 * Takes a release from its pick to an executable under its final name. The body goes to a ".part"
 * file beside the target, and only a complete file whose hash matches is made executable and
 * renamed. A file under the final name can therefore be taken as a finished install, which is how
 * a later call knows it can skip the download. Failure, cancel and a wrong hash remove the part
 * file before they are reported. The busy flag is held from start to end, and file work runs on
 * the blocking pool.
 */
#include "models/engine_download.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/error.hpp"
#include "models/download_client.hpp"
#include "models/download_to_file.hpp"
#include "models/koboldcpp_release.hpp"

namespace fs = std::filesystem;

namespace ovik::models {
namespace {

// Deletes the part file and the version folder when nothing else is in it; errors ignored.
void discard(const fs::path& part, const fs::path& version_dir) {
    ::unlink(part.c_str());
    ::rmdir(version_dir.c_str());  // only an empty folder goes
}

}  // namespace

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): http and flags (a managed state's) outlive the runtime's tasks
core::Task<std::optional<std::string>> koboldcpp_download(core::HttpEngine& http, core::CodeHost host, bool nvidia,
                                                          fs::path engines_dir, DownloadFlags& flags,
                                                          ProgressSink sink) {
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
    core::Runtime& rt = http.runtime();
    // Taken before cancel is cleared: a second call fails here with "busy" and cannot wipe out a
    // cancel meant for the running download. The guard lives in the coroutine's frame, so each
    // return and each throw releases the flag.
    const BusyGuard busy = download_busy_guard(flags.busy);
    flags.cancel.store(false);

    auto pick = koboldcpp_latest_release(http, host, nvidia);
    const KcppAsset asset = co_await std::move(pick);
    const fs::path version_dir = engines_dir / asset.version;
    const fs::path engine = version_dir / asset.name;
    const fs::path part = version_dir / (asset.name + ".part");
    // The lambda refers to locals by reference, which holds because the coroutine waits here until
    // the job is done.
    const bool installed = co_await rt.run_blocking([&] {
        std::error_code ec;
        if (fs::is_regular_file(engine, ec)) return true;
        fs::create_directories(version_dir, ec);
        // The check above shares ec, but create_directories sets it anew, so only a failure to
        // make the folder is thrown.
        if (ec) throw_os_error(ec);
        return false;
    });
    if (installed) co_return asset.version;

    // The rule keeps its own copy of host. It is applied on each redirect, which keeps the
    // transfer on the code host's own addresses.
    const DownloadClient client =
        download_client(http, [host](const std::string& url) { return redirect_allowed_code_host(host, url); });
    auto get = client.get(asset.url);
    auto result = co_await std::move(get);
    auto* answer = std::get_if<std::unique_ptr<HttpAnswer>>(&result);
    // A redirect the rule refused comes back as an answer with its 3xx status, so it ends here as
    // "network" too.
    if (!answer || (*answer)->status() < 200 || (*answer)->status() > 299) throw Error("network");

    DownloadProgress progress;
    progress.sink = std::move(sink);
    progress.total = asset.size;
    // The cancel flag is first looked at in here, so a cancel sent during the release pick takes
    // effect with the first piece.
    auto write = download_to_file(rt, **answer, part, flags.cancel, progress);
    const DownloadOutcome outcome = co_await std::move(write);
    answer->reset();  // closes the connection before the file work below
    auto drop = [&] { return rt.run_blocking([&] { discard(part, version_dir); }); };
    switch (outcome.kind) {
        case DownloadOutcome::Kind::Failed: co_await drop(); throw Error(outcome.error);
        case DownloadOutcome::Kind::Cancelled: co_await drop(); co_return std::nullopt;
        case DownloadOutcome::Kind::Completed:
            // An empty published hash never matches, so such a release ends in "digest" as well.
            if (!sha256_hex_matches(asset.sha256, outcome.digest)) {
                co_await drop();
                throw Error("digest");
            }
            break;
    }
    // The engine is a program: it gets its execute bits before it gets its final name.
    const int err = co_await rt.run_blocking([&] {
        // Both names are in the same folder, so the rename stays on one volume and the final name
        // appears in a single step.
        if (::chmod(part.c_str(), 0755) != 0 || ::rename(part.c_str(), engine.c_str()) != 0) {
            // errno is saved first because the calls in discard may overwrite it.
            const int e = errno;
            discard(part, version_dir);
            return e;
        }
        return 0;
    });
    if (err != 0) throw_os_error(err);
    co_return asset.version;
}

}  // namespace ovik::models
