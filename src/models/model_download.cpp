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
    std::vector<std::string> files = r.files;
    std::sort(files.begin(), files.end());
    std::set<std::string> names;
    for (const auto& f : files) {
        const std::string local = gguf_local_name(f);
        if (!has_gguf_extension(local) || !names.insert(local).second) throw Error("invalid");
    }
    return files;
}

bool exists_as_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

std::optional<std::string> gguf_download(const core::ModelHub& hub, ModelDownloadRequest request,
                                         const std::function<ModelFolders()>& folders_of, DownloadFlags& flags,
                                         ProgressSink sink, const FreeSpaceQuery& free_space) {
    const std::vector<std::string> files = checked_files(request);

    const BusyGuard busy = download_busy_guard(flags.busy);
    flags.cancel.store(false);

    const ModelFolders folders = folders_of();
    fs::path root;
    std::error_code ec;
    if (folders.chosen) {
        if (!exists_as_dir(*folders.chosen)) throw Error("nofolder");
        root = *folders.chosen;
    } else {
        root = folders.default_dir;
        fs::create_directories(root, ec);
        if (ec) throw_os_error(ec);
    }

    const auto slash = request.repo.find('/');
    const fs::path owner_dir = root / request.repo.substr(0, slash);
    const fs::path model_dir = owner_dir / request.repo.substr(slash + 1);

    std::vector<Entry> entries;
    for (const auto& f : files) {
        const std::string local = gguf_local_name(f);
        entries.push_back({f, model_dir / local, model_dir / (local + ".part")});
    }
    if (fs::is_regular_file(entries.front().final_path, ec)) throw Error("exists");

    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t free = free_space ? free_space(root).value_or(kMax) : kMax;
    const std::uint64_t need = request.total > kMax - kSpaceReserve ? kMax : request.total + kSpaceReserve;
    if (free < need) throw Error("space:" + std::to_string(need) + ":" + std::to_string(free));

    const bool owner_created = !exists_as_dir(owner_dir);
    const bool model_created = !exists_as_dir(model_dir);
    fs::create_directories(model_dir, ec);
    if (ec) throw_os_error(ec);

    // On a failure or cancel: every part path of the request goes, then the folders this
    // request made, innermost first, each only when empty. Folders found in place stay.
    auto cleanup = [&] {
        for (const auto& e : entries) ::unlink(e.part_path.c_str());
        if (model_created) ::rmdir(model_dir.c_str());
        if (owner_created) ::rmdir(owner_dir.c_str());
    };

    const DownloadClient client =
        download_client([&hub](const std::string& url) { return redirect_allowed_https(hub, url); });

    DownloadProgress progress;
    progress.sink = std::move(sink);
    progress.total = request.total;
    for (const auto& e : entries) {
        std::unique_ptr<HttpAnswer> answer;
        for (std::size_t h = 0; h < hub.bases.size(); ++h) {
            auto result = client.get(hub_file_url(hub.bases[h], request.repo, e.repo_path));
            if (auto* a = std::get_if<std::unique_ptr<HttpAnswer>>(&result)) {
                answer = std::move(*a);
                break;
            }
            // Only a host that could not be reached at all passes the file to the next host.
            if (!std::get<SendFailure>(result).connect) break;
        }
        if (!answer || answer->status() < 200 || answer->status() > 299) {
            answer.reset();
            cleanup();
            throw Error("network");
        }
        const DownloadOutcome outcome = download_to_file(*answer, e.part_path, flags.cancel, progress);
        answer.reset();
        if (outcome.kind == DownloadOutcome::Kind::Failed) {
            cleanup();
            throw Error(outcome.error);
        }
        if (outcome.kind == DownloadOutcome::Kind::Cancelled) {
            cleanup();
            return std::nullopt;
        }
    }
    for (const auto& e : entries)
        if (::rename(e.part_path.c_str(), e.final_path.c_str()) != 0) throw_os_error(errno);
    return path_text(entries.front().final_path);
}

}  // namespace ovik::models
