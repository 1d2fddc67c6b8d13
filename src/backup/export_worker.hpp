#pragma once
// The full backup archive of one vault. Pass one walks the index through a read-only snapshot
// connection, reads and opens every item to decide the entries, the skipped texts, the pictures
// and the counts, and pins each planned file with a hard link in ".backup-export" of the vault's
// folder; pass two (the zip writer's close) takes each entry from its pinned file when reached,
// emits the progress stages and checks Cancel; the manifest is built last.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/job.hpp"
#include "db/db.hpp"
#include "media/images_dir.hpp"
#include "vault/vault.hpp"

namespace ovik::backup {

struct ArchiveInput {
    std::string created;
    std::vector<std::string> skipped;
    nlohmann::json settings = nlohmann::json::object();
    std::map<std::string, std::string> extra_images;
};

inline constexpr const char* kExportWorkName = ".backup-export";
inline constexpr const char* kMissingFileText =
    "The saved data file for this item is missing (it was moved or deleted).";

// Writes the archive into `partial` (created 0600, flushed to disk). Returns the full skipped
// list. `images` resolves the account-wide pictures of the open vault; null for another vault.
std::vector<std::string> export_vault_archive(const JobContext& ctx, const media::ImagesDir* images,
                                              const std::string& partial, ArchiveInput input);

// The opened bytes of an item's sealed file; nothing when the file and its row are both gone;
// else the failure text (the missing-file text while the row stays).
struct BlobRead {
    std::optional<std::vector<std::uint8_t>> bytes;
    std::optional<std::string> failure;
};
BlobRead backup_blob_read(db::Db& db, const vault::Vault& vault, const std::string& table, const std::string& id,
                          const std::string& blob_path);

// An id or image key with "/" and "\" made "_".
std::string entry_key(std::string_view id);

}  // namespace ovik::backup
