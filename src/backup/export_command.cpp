/*
 * Exports vaults as archive files in two moves: the worker writes an archive to a partial in the
 * data folder, then place_archive copies it beside its final name and renames it. backup_export
 * drives this while holding the job claim, first for the main vault and then, when a folder was
 * chosen, for the vaults opened beside it. These archives share one partial path, so they must be
 * made one after another, and each must be copied out before the next starts. backup_for_sync_join
 * takes a shorter path, a write and a rename without the copy.
 */
#include "backup/export_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "backup/os_message.hpp"
#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "core/open_no_links.hpp"
#include "core/unique_fd.hpp"
#include "db/connection.hpp"
#include "library/vaults/vault_list.hpp"
#include "library/vaults/vault_switch.hpp"
#include "media/image_store.hpp"
#include "storage/export_names.hpp"

namespace ovik::backup {
namespace fs = std::filesystem;
namespace {

// Called from catch blocks too, so it uses the error_code overload: a missing file or a failed
// removal must not replace the exception on its way out.
void remove_quietly(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// A bare name has an empty parent, which no call could open, so "a.zip" gives "." while "/x/a.zip"
// gives "/x".
std::string parent_of(const std::string& path) {
    const auto p = fs::path(path).parent_path().string();
    return p.empty() ? "." : p;
}

// On success the caller owns `partial` and must move or remove it; on any exception it is removed
// here before the rethrow. A failure to create the folder is not raised at that point.
std::vector<std::string> write_one(const JobContext& ctx, const media::ImagesDir* images, const std::string& partial,
                                   ArchiveInput input) {
    std::error_code ec;
    fs::create_directories(parent_of(partial), ec);
    try {
        return export_vault_archive(ctx, images, partial, std::move(input));
    } catch (...) {
        remove_quietly(partial);
        throw;
    }
}

// Copies the finished archive `partial` (in the data folder) into `folder` (a checked real path)
// as `name`, through the folder's handle: the folder opened without following links, the copy
// made under a temporary name created anew (never an existing file, which could be a link to
// another), flushed, then renamed over `name`. `before_rename` runs once the copy is durable.
void place_archive(const std::string& partial, const std::string& folder, const std::string& name,
                   const std::function<void()>& before_rename) {
    // A copy is needed because the data folder and the user's folder may lie on different
    // filesystems, where a plain rename fails.
    const core::UniqueFd dir = core::open_folder_no_links(folder, true);
    if (!dir) throw Error(os_message(errno));
    // A temporary left by an interrupted run is unlinked first, since O_EXCL would refuse to
    // create over it. Unlinking a link removes the link, not its target.
    const std::string tmp = name + ".partial";
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    // The inner block closes both descriptors before the rename. Whatever throws in here,
    // before_rename included, the temporary is unlinked and the old file under `name` stays.
    try {
        {
            const core::UniqueFd in(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
            if (!in) throw Error(os_message(errno));
            const core::UniqueFd out(
                ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!out) throw Error(os_message(errno));
            char buffer[1 << 16];
            for (;;) {
                const ssize_t n = ::read(in.get(), buffer, sizeof(buffer));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) throw Error(os_message(errno));
                if (n == 0) break;
                // A write may take fewer bytes than asked: with n = 65536 and 40960 written, the
                // next round starts at buffer + 40960 and asks for 24576.
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0) throw Error(os_message(errno));
                    done += w;
                }
            }
            // Flushed before the rename, or a power loss could leave the final name pointing at
            // data that never reached the disk.
            if (::fsync(out.get()) != 0) throw Error(os_message(errno));
        }
        before_rename();
        // Both names are resolved through the same folder handle, so the replacement is one step
        // inside one folder even if the folder's path changes meanwhile. The folder is flushed
        // afterwards to make the new name last.
        if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) throw Error(os_message(errno));
    } catch (...) {
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        throw;
    }
    ::fsync(dir.get());
}

// A connection of another vault wrapped as a Db for the worker.
struct VaultDb {
    db::Db db;
    explicit VaultDb(std::unique_ptr<db::Connection> conn) { db.swap(std::move(conn)); }
};

}  // namespace

// The rename is a change to the folder, hence the flush of the parent of `to`. Both paths must be
// on one filesystem.
void rename_durable(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw Error(os_message(errno));
    core::fsync_folder(parent_of(to));
}

nlohmann::ordered_json FullBackupResult::to_json() const {
    return {{"path", path}, {"size", size}, {"skipped", skipped}, {"vaults", vaults}};
}

FullBackupResult backup_export(const ExportStates& s, ExportRequest req) {
    // Kept in a local so that the claim lasts until the function returns, extra vaults included.
    auto claim = library::job_take(s.job);
    const std::string data_dir = db::data_root_get(s.root);
    const std::string safe = storage::export_file_name(req.filename);
    // Every archive is written in the data folder first and only copied into the user's
    // folder through that folder's handle; the fixed name is truncated by the next export.
    if (!req.dest && !req.dir) throw Error("no destination");
    const std::string partial = (fs::path(data_dir) / "backup-export.partial").string();
    auto hook = [&](const char* step) {
        if (s.step_hook) s.step_hook(step);
    };

    JobReporter reporter(s.events, "export", data_dir, partial, "writing " + (req.dest ? *req.dest : partial));
    try {
        FullBackupResult result;
        // Declared outside the inner try because main_conn and the job context refer to its Db
        // until the main archive is written.
        std::unique_ptr<VaultDb> main_db;
        std::string main_dir, main_images;
        try {
            // No connection here means the Db in `s` serves the main archive, with its data folder
            // and images; otherwise the folders come from the registry's home root.
            if (auto conn = library::main_vault_db_open(s.vault, s.registry)) {
                main_db = std::make_unique<VaultDb>(std::move(conn));
                const auto home = s.registry.get().home_root;
                if (!home) throw Error("data root is not set");
                main_dir = *home;
                main_images = *home + "/images";
            } else {
                main_dir = data_dir;
                main_images = media::images_dir(s.images);
            }
        } catch (...) {
            // Nothing has been written yet, so no stray file needs a marker. The rethrow still
            // reaches the outer handler, which reports the failure.
            reporter.drop_marker();
            throw;
        }
        db::Db& main_conn = main_db ? main_db->db : s.db;

        library::OtherVaults others;
        if (!req.dest) {
            try {
                others = library::vaults_open_others(s.vault, main_conn, s.registry);
            } catch (...) {
                reporter.drop_marker();
                throw;
            }
            // Must come before req.skipped is moved into main_input, so that the main archive's
            // list also names the vaults left out.
            for (auto& t : others.skipped) req.skipped.push_back(t);
        }

        const ProgressCallback emit = [&reporter](const Progress& p) { reporter.emit(p); };
        JobContext main_ctx{main_dir, main_images, main_conn, s.vault, s.job.cancel_flag(), emit};
        ArchiveInput main_input{req.created, std::move(req.skipped), std::move(req.settings), std::move(req.extra_images)};
        result.skipped = write_one(main_ctx, main_db ? nullptr : &s.images, partial, std::move(main_input));
        hook("partial written");
        {
            struct stat st;
            // Measured now because the partial is gone once place_archive has run its callback. A
            // failed stat gives 0 rather than failing the export.
            result.size = ::stat(partial.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        }
        try {
            const auto drop_partial = [&] { remove_quietly(partial); };
            if (req.dest) {
                // Beside `dest`, so the rename replaces the user's file in one step. The marker
                // names the file a crash would strand.
                const fs::path dest(*req.dest);
                // Must match the temporary name place_archive builds: for "/x/a.zip" both give
                // "/x/a.zip.partial".
                reporter.set_tmp(*req.dest + ".partial");
                // The data folder's copy is dropped once the user's copy is flushed and before it
                // gets its final name.
                place_archive(partial, dest.parent_path().string(), dest.filename().string(), [&] {
                    drop_partial();
                    hook("dest partial written");
                });
                result.path = *req.dest;
            } else {
                const std::string final_path = storage::export_path(*req.dir, safe);
                reporter.set_tmp(final_path + ".partial");
                place_archive(partial, *req.dir, fs::path(final_path).filename().string(), drop_partial);
                result.path = final_path;
            }
            hook("renamed");
        } catch (...) {
            remove_quietly(partial);
            throw;
        }
        remove_quietly(partial);

        // Empty when a single file was chosen, so req.dir is set whenever the body runs.
        for (auto& other : others.opened) {
            const std::string name = library::vault_backup_name(safe, other.name);
            reporter.set_tmp(partial);
            // An entry without a connection of its own is read through the program's Db and
            // images.
            std::unique_ptr<VaultDb> vdb = other.conn ? std::make_unique<VaultDb>(std::move(other.conn)) : nullptr;
            JobContext ctx{other.root, other.root + "/images", vdb ? vdb->db : s.db, s.vault, s.job.cancel_flag(), emit};
            try {
                // The settings and extra images went into the main archive only.
                write_one(ctx, vdb ? nullptr : &s.images, partial, ArchiveInput{req.created, {}, nlohmann::json::object(), {}});
                const std::string final_path = storage::export_path(*req.dir, name);
                reporter.set_tmp(final_path + ".partial");
                try {
                    place_archive(partial, *req.dir, fs::path(final_path).filename().string(), [&] { remove_quietly(partial); });
                } catch (...) {
                    remove_quietly(partial);
                    throw;
                }
                result.vaults.push_back(final_path);
            } catch (const BackupCancelled&) {
                // A cancel undoes the whole run: the extra archives already saved go, and the main
                // one with them. Other failures keep them, and the message says where the main
                // archive is.
                for (const auto& v : result.vaults) remove_quietly(v);
                remove_quietly(result.path);
                throw;
            } catch (const std::exception& e) {
                throw Error(fmt::format("{} was saved, but the vault \"{}\" could not be: {}", result.path, other.name,
                                        e.what()));
            }
        }
        // Megabytes are decimal: 52430000 bytes print as "52.4 MB".
        reporter.finish(fmt::format("{} ({:.1f} MB), {} item(s) unreadable", result.path,
                                    static_cast<double>(result.size) / 1e6, result.skipped.size()));
        return result;
    } catch (const std::exception& e) {
        reporter.finish(e);
        throw;
    }
}

std::vector<std::string> backup_for_sync_join(const JobContext& ctx, const media::ImagesDir& images,
                                              const std::string& partial, ArchiveInput input,
                                              const std::string& final_path) {
    try {
        auto skipped = write_one(ctx, &images, partial, std::move(input));
        rename_durable(partial, final_path);
        return skipped;
    } catch (...) {
        // Needed for a failed rename; after a failed write the partial is already gone and this
        // does nothing.
        remove_quietly(partial);
        throw;
    }
}

}  // namespace ovik::backup
