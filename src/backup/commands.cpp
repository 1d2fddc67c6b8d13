/*
 * Binds the backup operations to their command names and packs the application's states and the
 * call's arguments into what those operations take. Peek and restore open the named file as a
 * BackupSource and work on the opened descriptor, while export asks the file grants for its
 * target. Results go back as ordered JSON.
 */
#include "backup/commands.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup_source.hpp"
#include "backup/export_command.hpp"
#include "backup/job.hpp"
#include "backup/peek.hpp"
#include "backup/restore_command.hpp"
#include "extensions/backup_entries.hpp"
#include "extensions/ext_error.hpp"
#include "extensions/registry/keys.hpp"
#include "ipc/command_table.hpp"

namespace ovik::backup {
namespace {

// A check and not a reservation: it throws while a job runs and otherwise returns without marking
// the job, so another may start right after.
void backup_idle(library::BackupJob& job) {
    if (job.busy()) throw Error("A backup or restore is already running.");
}

void backup_cancel(library::BackupJob& job) { job.cancel(); }

nlohmann::ordered_json backup_peek_cmd(storage::FileGrants& grants, db::Db& db, vault::Vault& vault, db::DataRoot& root,
                                       std::string path) {
    // Stays a local until the preview is done, because source.path() names its descriptor and
    // means nothing once that is closed.
    const BackupSource source(grants, db, vault, path);
    return backup_peek(root, source.path());
}

nlohmann::ordered_json backup_export_cmd(storage::FileGrants& grants, library::BackupJob& job, db::Db& db,
                                         vault::Vault& vault, db::DataRoot& root, media::ImagesDir& images,
                                         vault::VaultRegistry& registry, ipc::EventSink& events,
                                         std::optional<std::string> dir, std::optional<std::string> dest,
                                         std::string filename, nlohmann::json settings,
                                         std::map<std::string, std::string> extra_images, std::string created,
                                         std::vector<std::string> skipped) {
    // The archive goes only where the user chose: a save dialog's file, or an export folder.
    grants.load(db, vault);
    if (dest) dest = grants.save_target(*dest);
    else if (dir) dir = grants.export_folder(*dir);
    ExportStates s{job, db, vault, root, images, registry, &events, {}};
    return backup_export(s, ExportRequest{std::move(dir), std::move(dest), std::move(filename), std::move(settings),
                                          std::move(extra_images), std::move(created), std::move(skipped)})
        .to_json();
}

nlohmann::ordered_json backup_restore_cmd(const LedgerMark& ledger_mark, storage::FileGrants& grants,
                                          library::BackupJob& job, db::Db& db, vault::Vault& vault, db::DataRoot& root,
                                          media::ImagesDir& images, ipc::EventSink& events, extensions::ExtState& ext,
                                          vault::VaultRegistry& vaults, std::string path,
                                          std::optional<bool> sync_replace) {
    const BackupSource source(grants, db, vault, path);
    // Answers with a word instead of throwing, so a package that fails does not end the restore:
    // "installed", "exists", or the exception's text. The keys are read inside the try, so a
    // failure there becomes that package's answer too.
    PackageRestore packages = [&](const core::Bytes& package, const std::optional<core::Bytes>& attestation) {
        try {
            const auto keys = extensions::registry_keys_read(vault, db, ext.builtin_keys);
            extensions::ext_restore_package({root, vault, db, ext.installs, &vaults}, keys, package,
                                            attestation);
            return std::string("installed");
        } catch (const std::exception& e) {
            return extensions::is_ext_err(e, "exists") ? std::string("exists") : std::string(e.what());
        }
    };
    // `path` is the name the caller gave; the reading below goes through source.path(), the file
    // already opened.
    RestoreStates s{job, db, vault, root, images, &events, std::move(packages), {}, {}, ledger_mark, path};
    return backup_restore(s, source.path(), sync_replace.value_or(false)).to_json();
}

}  // namespace

// Each list names a handler's trailing parameters in order, without the states before them; "dir?"
// with its question mark stands for a std::optional one.
void register_commands(ipc::CommandTable& t, LedgerMark ledger_mark) {
    t.sync("backup_idle", backup_idle);
    t.sync("backup_cancel", backup_cancel);
    t.sync("backup_unfinished", backup_unfinished);
    t.async("backup_peek", backup_peek_cmd, {"path"});
    t.async("backup_export", backup_export_cmd,
            {"dir?", "dest?", "filename", "settings", "extraImages", "created", "skipped"});
    // The ledger mark is neither a state nor a call argument, so the lambda carries it and lends
    // it to each restore by reference.
    t.async(
        "backup_restore",
        [mark = std::move(ledger_mark)](storage::FileGrants& grants, library::BackupJob& job, db::Db& db,
                                        vault::Vault& vault, db::DataRoot& root, media::ImagesDir& images,
                                        ipc::EventSink& events, extensions::ExtState& ext,
                                        vault::VaultRegistry& vaults, std::string path,
                                        std::optional<bool> sync_replace) {
            return backup_restore_cmd(mark, grants, job, db, vault, root, images, events, ext, vaults,
                                      std::move(path), sync_replace);
        },
        {"path", "syncReplace?"});
}

}  // namespace ovik::backup
