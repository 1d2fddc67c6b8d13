/*
 * Finds the pictures that still lack a static tile and builds the tiles in parallel on the
 * blocking pool. The folder is listed once at the start, and the workers then share that fixed
 * list through one atomic index, so pictures added during a run wait for the next one. A key that
 * yields no tile is left out of the result and does not stop the others.
 */
#include "media/thumbs_backfill.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include <boost/asio/deferred.hpp>

#include "core/parallel_wait.hpp"
#include "media/image_store.hpp"
#include "media/thumbnail.hpp"
#include "media/thumbs_backfill_worker.hpp"

namespace ovik::media {

namespace fs = std::filesystem;

namespace {

// Its own function, so the coroutine owns its arguments (a capturing lambda's would dangle).
core::Task<void> backfill_job(std::shared_ptr<std::atomic<std::uint64_t>> next,
                              std::shared_ptr<const std::vector<std::string>> keys,
                              std::shared_ptr<std::atomic<std::uint64_t>> made, ThumbRead read) {
    thumbs_backfill_worker(*next, *keys, *made, read);
    co_return;
}

}  // namespace

std::vector<std::string> pending_thumb_keys(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    // A listing that fails part way gives nothing, not the names read so far.
    if (ec) return {};
    auto exists = [&](const std::string& stem, std::string_view ext) {
        std::error_code e;
        return fs::exists(folder + "/" + stem + std::string(ext), e);
    };
    std::vector<std::string> pending;
    const std::string img(kPictureExt);
    for (const auto& name : names) {
        // A file named just ".img" has no stem and so no key.
        if (!name.ends_with(img) || name.size() == img.size()) continue;
        const std::string stem = name.substr(0, name.size() - img.size());
        // A check that fails with an error counts as "not there", so the key stays pending.
        if (!exists(stem, kThumbExt) && !exists(stem, kNoThumbExt)) pending.push_back(stem);
    }
    return pending;
}

unsigned thumbs_backfill_workers(unsigned processors, std::size_t pending) {
    // An unknown count is taken as 2, which gives one worker. 8 processors give 6 workers and 32
    // give 16, but with 3 pictures pending both give 3.
    const unsigned n = processors == 0 ? 2 : processors;
    unsigned workers = n <= 2 ? 1 : std::min(n - 2, 16u);
    return static_cast<unsigned>(std::min<std::size_t>(workers, pending));
}

std::int64_t thumbs_pending_count(ImagesDir& images) {
    return static_cast<std::int64_t>(pending_thumb_keys(images_dir(images)).size());
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, images, vault outlive the runtime's tasks
core::Task<std::int64_t> thumbs_backfill(core::Runtime& rt, ImagesDir& images, vault::Vault& vault) {
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
    const std::string folder = images_dir(images);
    // The list and both counters are shared because each job holds its own reference, which keeps
    // them alive until the last job has let go.
    auto keys = std::make_shared<const std::vector<std::string>>(pending_thumb_keys(folder));
    if (keys->empty()) co_return 0;
    const unsigned workers = thumbs_backfill_workers(std::thread::hardware_concurrency(), keys->size());
    auto next = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto made = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The folder is copied into the function, but the vault is held by reference and must outlive
    // every job.
    ThumbRead read = [&vault, folder](const std::string& key) { return image_thumb_read(vault, folder, key); };

    // Each worker is one job of the runtime's blocking pool; the command waits for all of them.
    using Op = decltype(boost::asio::co_spawn(rt.blocking_executor(), std::declval<core::Task<void>>(),
                                              boost::asio::deferred));
    std::vector<Op> ops;
    for (unsigned i = 0; i < workers; ++i) {
        auto job = backfill_job(next, keys, made, read);
        ops.push_back(boost::asio::co_spawn(rt.blocking_executor(), core::handed_back(std::move(job)), boost::asio::deferred));
    }
    auto all = core::parallel_wait(std::move(ops));
    co_await std::move(all);
    // Read only after the wait, when the workers have finished adding to it.
    co_return static_cast<std::int64_t>(made->load());
}

}  // namespace ovik::media
