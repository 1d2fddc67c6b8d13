#include "backup/export_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "backup/os_message.hpp"
#include "core/error.hpp"
#include "db/connection.hpp"
#include "library/vaults/vault_list.hpp"
#include "library/vaults/vault_switch.hpp"
#include "media/image_store.hpp"
#include "storage/export_names.hpp"

namespace ovik::backup {
namespace fs = std::filesystem;
namespace {

void remove_quietly(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

void fsync_dir(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::string parent_of(const std::string& path) {
    const auto p = fs::path(path).parent_path().string();
    return p.empty() ? "." : p;
}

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

// A connection of another vault wrapped as a Db for the worker.
struct VaultDb {
    db::Db db;
    explicit VaultDb(std::unique_ptr<db::Connection> conn) { db.swap(std::move(conn)); }
};

}  // namespace

void rename_durable(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw Error(os_message(errno));
    fsync_dir(parent_of(to));
}

nlohmann::ordered_json FullBackupResult::to_json() const {
    return {{"path", path}, {"size", size}, {"skipped", skipped}, {"vaults", vaults}};
}

FullBackupResult backup_export(const ExportStates& s, ExportRequest req) {
    auto claim = library::job_take(s.job);
    const std::string data_dir = db::data_root_get(s.root);
    const std::string safe = storage::export_file_name(req.filename);
    std::string partial;
    if (req.dest) partial = (fs::path(data_dir) / "backup-export.partial").string();
    else if (req.dir) partial = (fs::path(*req.dir) / (safe + ".partial")).string();
    else throw Error("no destination");
    auto hook = [&](const char* step) {
        if (s.step_hook) s.step_hook(step);
    };

    JobReporter reporter(s.events, "export", data_dir, partial, "writing " + (req.dest ? *req.dest : partial));
    try {
        FullBackupResult result;
        std::unique_ptr<VaultDb> main_db;
        std::string main_dir, main_images;
        try {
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
            for (auto& t : others.skipped) req.skipped.push_back(t);
        }

        const ProgressCallback emit = [&reporter](const Progress& p) { reporter.emit(p); };
        JobContext main_ctx{main_dir, main_images, main_conn, s.vault, s.job.cancel_flag(), emit};
        ArchiveInput main_input{req.created, std::move(req.skipped), std::move(req.settings), std::move(req.extra_images)};
        result.skipped = write_one(main_ctx, main_db ? nullptr : &s.images, partial, std::move(main_input));
        hook("partial written");
        {
            struct stat st;
            result.size = ::stat(partial.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        }
        try {
            if (req.dest) {
                // Beside `dest`, so the rename replaces the user's file in one step.
                const std::string beside = *req.dest + ".partial";
                // The marker names the file a crash would strand; the fixed-name partial in the
                // data folder is truncated by the next export anyway.
                reporter.set_tmp(beside);
                {
                    std::error_code ec;
                    fs::copy_file(partial, beside, fs::copy_options::overwrite_existing, ec);
                    if (ec) throw Error(ec.message());
                    const int fd = ::open(beside.c_str(), O_RDWR | O_CLOEXEC);
                    if (fd < 0) throw Error(os_message(errno));
                    ::fchmod(fd, 0600);
                    const int rc = ::fsync(fd);
                    const int err = errno;
                    ::close(fd);
                    if (rc != 0) {
                        remove_quietly(beside);
                        throw Error(os_message(err));
                    }
                }
                remove_quietly(partial);
                hook("dest partial written");
                try {
                    rename_durable(beside, *req.dest);
                } catch (...) {
                    remove_quietly(beside);
                    throw;
                }
                result.path = *req.dest;
            } else {
                std::error_code ec;
                fs::create_directories(*req.dir, ec);
                if (ec) throw Error(ec.message());
                const std::string final_path = storage::export_path(*req.dir, safe);
                rename_durable(partial, final_path);
                result.path = final_path;
            }
            hook("renamed");
        } catch (...) {
            remove_quietly(partial);
            throw;
        }
        remove_quietly(partial);

        for (auto& other : others.opened) {
            const std::string name = library::vault_backup_name(safe, other.name);
            const std::string vpartial = (fs::path(*req.dir) / (name + ".partial")).string();
            reporter.set_tmp(vpartial);
            std::unique_ptr<VaultDb> vdb = other.conn ? std::make_unique<VaultDb>(std::move(other.conn)) : nullptr;
            JobContext ctx{other.root, other.root + "/images", vdb ? vdb->db : s.db, s.vault, s.job.cancel_flag(), emit};
            try {
                write_one(ctx, vdb ? nullptr : &s.images, vpartial, ArchiveInput{req.created, {}, nlohmann::json::object(), {}});
                const std::string final_path = storage::export_path(*req.dir, name);
                try {
                    rename_durable(vpartial, final_path);
                } catch (...) {
                    remove_quietly(vpartial);
                    throw;
                }
                result.vaults.push_back(final_path);
            } catch (const BackupCancelled&) {
                for (const auto& v : result.vaults) remove_quietly(v);
                remove_quietly(result.path);
                throw;
            } catch (const std::exception& e) {
                throw Error(fmt::format("{} was saved, but the vault \"{}\" could not be: {}", result.path, other.name,
                                        e.what()));
            }
        }
        reporter.finish(fmt::format("{} ({:.1f} MB), {} item(s) unreadable", result.path,
                                    static_cast<double>(result.size) / 1e6, result.skipped.size()));
        return result;
    } catch (const std::exception& e) {
        reporter.finish(e);
        throw;
    }
}

std::vector<std::string> backup_for_sync_join(const JobContext& ctx, const std::string& partial, ArchiveInput input,
                                              const std::string& final_path) {
    try {
        auto skipped = write_one(ctx, nullptr, partial, std::move(input));
        rename_durable(partial, final_path);
        return skipped;
    } catch (...) {
        remove_quietly(partial);
        throw;
    }
}

}  // namespace ovik::backup
