#pragma once
// The full backup: the main vault's archive to a chosen file or folder, and, into a folder, one
// more archive per extra vault. Each is written to a partial file (0600, flushed) that is
// renamed to its final name only once complete, so the user's file is old or new, never torn.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/export_worker.hpp"
#include "backup/job.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "ipc/event_sink.hpp"
#include "library/backup_job.hpp"
#include "media/images_dir.hpp"
#include "vault/vault.hpp"
#include "vault/vault_registry.hpp"

namespace ovik::backup {

struct ExportStates {
    library::BackupJob& job;
    db::Db& db;
    vault::Vault& vault;
    db::DataRoot& root;
    media::ImagesDir& images;
    vault::VaultRegistry& registry;
    ipc::EventSink* events;
    // Tests stop the program at a named step ("partial written", "renamed").
    std::function<void(const char*)> step_hook;
};

struct ExportRequest {
    std::optional<std::string> dir;
    std::optional<std::string> dest;
    std::string filename;
    nlohmann::json settings = nlohmann::json::object();
    std::map<std::string, std::string> extra_images;
    std::string created;
    std::vector<std::string> skipped;
};

struct FullBackupResult {
    std::string path;
    std::uint64_t size = 0;
    std::vector<std::string> skipped;
    std::vector<std::string> vaults;

    nlohmann::ordered_json to_json() const;
};

FullBackupResult backup_export(const ExportStates& s, ExportRequest req);

// The open vault's archive for the sync join: no slot, no reporter; the partial goes whatever
// the outcome. `images` finds the vault's account-wide pictures. Returns the skipped list.
std::vector<std::string> backup_for_sync_join(const JobContext& ctx, const media::ImagesDir& images,
                                              const std::string& partial, ArchiveInput input,
                                              const std::string& final_path);

// Renames `from` over `to` and flushes the folder.
void rename_durable(const std::string& from, const std::string& to);

}  // namespace ovik::backup
