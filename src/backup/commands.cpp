#include "backup/commands.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backup/export_command.hpp"
#include "backup/job.hpp"
#include "backup/peek.hpp"
#include "ipc/command_table.hpp"

namespace ovik::backup {
namespace {

void backup_idle(library::BackupJob& job) {
    if (job.busy()) throw Error("A backup or restore is already running.");
}

void backup_cancel(library::BackupJob& job) { job.cancel(); }

nlohmann::ordered_json backup_export_cmd(library::BackupJob& job, db::Db& db, vault::Vault& vault, db::DataRoot& root,
                                         media::ImagesDir& images, vault::VaultRegistry& registry,
                                         ipc::EventSink& events, std::optional<std::string> dir,
                                         std::optional<std::string> dest, std::string filename,
                                         nlohmann::json settings, std::map<std::string, std::string> extra_images,
                                         std::string created, std::vector<std::string> skipped) {
    ExportStates s{job, db, vault, root, images, registry, &events, {}};
    return backup_export(s, ExportRequest{std::move(dir), std::move(dest), std::move(filename), std::move(settings),
                                          std::move(extra_images), std::move(created), std::move(skipped)})
        .to_json();
}

}  // namespace

void register_commands(ipc::CommandTable& t) {
    t.sync("backup_idle", backup_idle);
    t.sync("backup_cancel", backup_cancel);
    t.sync("backup_unfinished", backup_unfinished);
    t.async("backup_peek", backup_peek, {"path"});
    t.async("backup_export", backup_export_cmd,
            {"dir?", "dest?", "filename", "settings", "extraImages", "created", "skipped"});
}

}  // namespace ovik::backup
