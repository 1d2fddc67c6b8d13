/*
 * Runs one restore from claiming the job slot to the closing log line. A legacy document is first
 * converted into an archive inside the staging folder, so both formats then go through the same
 * restore_archive call. Free space is checked before data is written at each stage, and on success
 * or failure the staging folder is removed before the reporter drops its marker.
 */
#include "backup/restore_command.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "backup/legacy_convert.hpp"
#include "backup/staging.hpp"
#include "core/error.hpp"

namespace ovik::backup {
namespace {

namespace fs = std::filesystem;

// A file that cannot be examined counts as 0 bytes, so it adds nothing to the space asked for.
std::uint64_t file_size_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// An archive may state far more than the volume holds: refuse before staging any of it.
void free_space_check(const RestoreStates& s, const std::string& data_dir, std::uint64_t needed) {
    // When the free space cannot be determined, the restore goes ahead.
    const auto free = s.free_space ? s.free_space(data_dir) : models::disk_free_bytes(data_dir);
    if (!free || *free >= needed + kRestoreSpareBytes) return;
    constexpr std::uint64_t mb = 1'000'000;
    // The need is rounded up and the free space down: 1,500,000 bytes needed with 1,400,000 free
    // reads as 2 MB against 1 MB, so the message never shows two equal numbers.
    throw Error(fmt::format("Not enough free disk space to restore this backup ({} MB needed, {} MB free).",
                            (needed + kRestoreSpareBytes + mb - 1) / mb, *free / mb));
}

}  // namespace

BackupRestoreResult backup_restore(const RestoreStates& s, const std::string& path, bool sync_replace) {
    // The slot is claimed before the reporter writes its marker, because backup_unfinished treats
    // a marker without a busy job as left over and would delete the staging folder. The claim is
    // held until the function ends.
    auto claim = library::job_take(s.job);
    const std::string data_dir = db::data_root_get(s.root);
    JobReporter reporter(s.events, "restore", data_dir, std::nullopt, "reading " + (s.shown_path.empty() ? path : s.shown_path));
    // Tells the catch block whether there is a staging folder to remove; it is set only after
    // restore_staging_dir has returned.
    bool staged = false;
    try {
        const std::string images_dir = s.images.get();
        const ProgressCallback emit = [&reporter](const Progress& p) { reporter.emit(p); };
        const JobContext ctx{data_dir, images_dir, s.db, s.vault, s.job.cancel_flag(), emit};
        Progress progress;
        progress.op = "restore";
        progress.stage = "starting";
        progress.ctx = &ctx;

        const std::string staging = restore_staging_dir(s.db, data_dir);
        staged = true;
        std::string archive = path;
        std::uint64_t legacy_size = 0;
        if (!backup_is_archive(path)) {
            const auto doc = legacy_backup_read(path);
            legacy_size = file_size_of(path);
            // Checked before converting, as the converted archive is itself written to the staging
            // folder.
            free_space_check(s, data_dir, legacy_size);
            archive = (fs::path(staging) / "legacy.zcbak").string();
            legacy_backup_convert(doc, archive);
        }
        const ArchiveReader zip(archive);
        // `legacy_size` is still 0 for a real archive; for a 40 MB legacy file, 40 MB is added to
        // what the restore itself needs.
        free_space_check(s, data_dir, restore_bytes_needed(zip) + legacy_size);

        RestoreOptions options{&s.images, s.packages, s.hook};
        BackupRestoreResult result = restore_archive(ctx, zip, staging, progress, options);
        // Replacing the other devices' versions needs no mark; else the next scan tags the
        // restored changes. A failed mark leaves the restore as it is.
        if (!sync_replace && s.ledger_mark)
            if (auto failed = s.ledger_mark(s.vault, s.db)) std::cerr << "[sync] could not mark the restore: " << *failed << "\n";
        // Staging goes before finish removes the marker, so a stop between the two leaves a marker
        // from which the next clean-up can work.
        restore_staging_remove(s.db, data_dir);
        staged = false;
        reporter.finish(fmt::format("{} cards, {} chats, {} lorebooks, {} pictures, {} folders, {} item(s) skipped",
                                    result.cards, result.chats, result.worldbooks, result.images, result.folders,
                                    result.skipped.size()));
        return result;
    } catch (const std::exception& e) {
        // Removing the staging folder also removes a converted "legacy.zcbak". The rethrow passes
        // on the original exception, so the caller can still tell a cancel from a failure.
        if (staged) restore_staging_remove(s.db, data_dir);
        reporter.finish(e);
        throw;
    }
}

}  // namespace ovik::backup
