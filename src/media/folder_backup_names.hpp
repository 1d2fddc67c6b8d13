#pragma once
// Which files of the folder-backup folder are earlier backups: "folders-A[-B].zcfolders".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace ovik::media {

struct FolderBackupName {
    std::uint64_t a = 0;
    std::uint64_t b = 1;  // a name without B counts as B = 1
    std::filesystem::path path;
};

// `entry` is the full path of one folder entry; `just_written` the file name of the backup
// that was just written, which is never an earlier one. Nothing when the entry is passed over.
std::optional<FolderBackupName> folder_backup_name_parse(const std::filesystem::path& entry,
                                                         std::string_view just_written);

}  // namespace ovik::media
