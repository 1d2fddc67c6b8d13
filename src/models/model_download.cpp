/*
 * Checks a request, reserves its place on disk, then fetches its files one after another into
 * ".part" files. The renames to the final names begin after the last file has arrived, so a failed
 * or cancelled transfer leaves no file under a final name. File system work runs on the blocking
 * pool, while the coroutine itself waits without a thread. Every failure or cancel inside the
 * transfer loop runs the same cleanup before it is reported.
 */
#include "models/model_download.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <set>

#include "core/error.hpp"
#include "models/download_client.hpp"
#include "models/download_to_file.hpp"
#include "models/gguf_names.hpp"

namespace fs = std::filesystem;

namespace ovik::models {
namespace {

// One file's three names: its path in the repository, the name it ends under, and the name it is
// written to until then.
struct Entry {
    std::string repo_path;
    fs::path final_path;
    fs::path part_path;
};

// Sorted entries with their local names; "invalid" when the request breaks a rule.
std::vector<std::string> checked_files(const ModelDownloadRequest& r) {
    if (!hub_repo_id_valid(r.repo)) throw Error("invalid");
    if (r.files.empty() || r.files.size() > kMaxModelFiles) throw Error("invalid");
    for (const auto& f : r.files)
        if (!gguf_repo_path_valid(f)) throw Error("invalid");
    // Sorting fixes which file is "first": the one tested for existing already and the one whose
    // path is returned.
    std::vector<std::string> files = r.files;
    std::sort(files.begin(), files.end());
    std::set<std::string> names;
    for (const auto& f : files) {
        const std::string local = gguf_local_name(f);
        // Files from different repository folders can share a local name; they would write to the
        // same part file, so the whole request is refused.
        if (!has_gguf_extension(local) || !names.insert(local).second) throw Error("invalid");
    }
    return files;
}

bool exists_as_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): http and flags (a managed state's) outlive the runtime's tasks
core::Task<std::optional<std::string>> gguf_download(core::HttpEngine& http, core::ModelHub hub,
                                                     ModelDownloadRequest request,
                                                     std::function<ModelFolders()> folders_of, DownloadFlags& flags,
                                                     ProgressSink sink, FreeSpaceQuery free_space) {
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
    core::Runtime& rt = http.runtime();
    const std::vector<std::string> files = checked_files(request);

    // The guard is a local of the coroutine, so the flag stays taken until every exit path,
    // cleanup included, is done. The cancel flag is cleared only after it, so a call refused as
    // busy cannot wipe a cancel meant for the running download.
    const BusyGuard busy = download_busy_guard(flags.busy);
    flags.cancel.store(false);

    // The folders, the space test and the model's folder, on the blocking pool.
    struct Place {
        fs::path owner_dir, model_dir;
        bool owner_created = false, model_created = false;
        std::vector<Entry> entries;
    };
    const Place place = co_await rt.run_blocking([&]() -> Place {
        const ModelFolders folders = folders_of();
        fs::path root;
        std::error_code ec;
        if (folders.chosen) {
            // A chosen folder must already exist, while the default one is created on demand.
            if (!exists_as_dir(*folders.chosen)) throw Error("nofolder");
            root = *folders.chosen;
        } else {
            root = folders.default_dir;
            fs::create_directories(root, ec);
            if (ec) throw_os_error(ec);
        }

        Place p;
        const auto slash = request.repo.find('/');
        // With repo "ann/tiny" and local name "q4.gguf", the file goes to root/ann/tiny/q4.gguf by
        // way of q4.gguf.part.
        p.owner_dir = root / request.repo.substr(0, slash);
        p.model_dir = p.owner_dir / request.repo.substr(slash + 1);
        for (const auto& f : files) {
            const std::string local = gguf_local_name(f);
            p.entries.push_back({f, p.model_dir / local, p.model_dir / (local + ".part")});
        }
        if (fs::is_regular_file(p.entries.front().final_path, ec)) throw Error("exists");

        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        // An unknown amount of free space counts as the maximum, so the test passes. The sum is
        // capped instead of wrapping round, which would make a huge total look small. Example: a
        // total of 5000000000 needs 6073741824 bytes; with 6000000000 free the error is
        // "space:6073741824:6000000000".
        const std::uint64_t free = free_space ? free_space(root).value_or(kMax) : kMax;
        const std::uint64_t need = request.total > kMax - kSpaceReserve ? kMax : request.total + kSpaceReserve;
        if (free < need) throw Error("space:" + std::to_string(need) + ":" + std::to_string(free));

        // Both flags must be read before create_directories; afterwards they would always be false
        // and cleanup would leave the new folders behind.
        p.owner_created = !exists_as_dir(p.owner_dir);
        p.model_created = !exists_as_dir(p.model_dir);
        fs::create_directories(p.model_dir, ec);
        if (ec) throw_os_error(ec);
        return p;
    });

    // On a failure or cancel: every part path of the request goes, then the folders this
    // request made, innermost first, each only when empty. Folders found in place stay.
    auto cleanup = [&] {
        return rt.run_blocking([&] {
            // Files not yet begun have no part, so a failing unlink is expected and ignored.
            for (const auto& e : place.entries) ::unlink(e.part_path.c_str());
            if (place.model_created) ::rmdir(place.model_dir.c_str());
            if (place.owner_created) ::rmdir(place.owner_dir.c_str());
        });
    };

    const DownloadClient client =
        download_client(http, [hub](const std::string& url) { return redirect_allowed_https(hub, url); });

    // One progress object serves all files, against the total of the whole request.
    DownloadProgress progress;
    progress.sink = std::move(sink);
    progress.total = request.total;
    for (const auto& e : place.entries) {
        std::unique_ptr<HttpAnswer> answer;
        for (std::size_t h = 0; h < hub.bases.size(); ++h) {
            auto get = client.get(hub_file_url(hub.bases[h], request.repo, e.repo_path));
            auto result = co_await std::move(get);
            if (auto* a = std::get_if<std::unique_ptr<HttpAnswer>>(&result)) {
                // Any HTTP answer settles the host, even an error: a 404 from the first base ends
                // in "network" without asking the second.
                answer = std::move(*a);
                break;
            }
            // Only a host that could not be reached at all passes the file to the next host.
            if (!std::get<SendFailure>(result).connect) break;
        }
        if (!answer || answer->status() < 200 || answer->status() > 299) {
            answer.reset();
            co_await cleanup();
            throw Error("network");
        }
        auto write = download_to_file(rt, *answer, e.part_path, flags.cancel, progress);
        const DownloadOutcome outcome = co_await std::move(write);
        answer.reset();
        if (outcome.kind == DownloadOutcome::Kind::Failed) {
            co_await cleanup();
            throw Error(outcome.error);
        }
        // Parts completed earlier in the loop are removed too, so a cancelled download starts
        // again from nothing.
        if (outcome.kind == DownloadOutcome::Kind::Cancelled) {
            co_await cleanup();
            co_return std::nullopt;
        }
    }
    const int err = co_await rt.run_blocking([&] {
        // errno belongs to the thread that made the call, so it is read here on the pool and
        // carried back as the result.
        for (const auto& e : place.entries)
            if (::rename(e.part_path.c_str(), e.final_path.c_str()) != 0) return errno;
        return 0;
    });
    if (err != 0) throw_os_error(err);
    co_return path_text(place.entries.front().final_path);
}

}  // namespace ovik::models
