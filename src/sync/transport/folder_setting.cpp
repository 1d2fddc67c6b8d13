/*
 * Reads and writes this device's sync folder setting, with the same trimming and path rule both
 * ways. Writing also requires the directory to exist at that moment; reading does not look at the
 * folder, so a drive unplugged later shows up only when the mailbox is used.
 */
#include "sync/transport/folder_setting.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/error.hpp"
#include "core/path_facts.hpp"
#include "core/utf8.hpp"
#include "storage/settings_store.hpp"
#include "sync/group/group_key.hpp"

namespace ovik::sync {

namespace {

constexpr std::string_view kPhonePrefix = "content://";

std::string trimmed(const std::string& text) { return std::string(core::trim_unicode_space(core::utf8_lossy(text))); }

// Only an absolute path names the same folder whatever folder the program was started in; a
// control character (a NUL above all) is in no folder name the person typed or picked.
bool folder_path_usable(std::string_view path) {
    if (!core::absolute_path(path)) return false;
    // The cast matters where char is signed: the first byte of "é" is 0xC3, which would be -61 and
    // count as below 0x20, refusing a valid UTF-8 name.
    return std::none_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

FolderMailbox sync_folder_box(const vault::Vault& vault, db::Db& db) {
    const auto stored = storage::settings_read(db, vault, "sync_folder");
    const std::string path = stored ? trimmed(*stored) : std::string();
    if (path.empty()) throw Error(kNoFolderText);
    if (path.starts_with(kPhonePrefix)) throw Error(kPhoneFolderText);
    if (!folder_path_usable(path)) throw Error(kFolderMissingText);
    return FolderMailbox(path, {"qel-sync", "box"});
}

void sync_folder_set(const vault::Vault& vault, db::Db& db, const std::optional<std::string>& path) {
    sync_gate_check(vault, db);
    const auto stored = storage::settings_read(db, vault, "sync_folder");
    const std::string want = path ? trimmed(*path) : std::string();
    if (want.empty()) {
        storage::settings_delete(db, "sync_folder");
        return;
    }
    // A picker value is no directory here, so without this return saving an unchanged phone folder
    // would be refused below.
    if (stored && stored->starts_with(kPhonePrefix) && *stored == want) return;
    std::error_code ec;
    // With `ec`, a path that cannot be examined gives false instead of a filesystem exception, so
    // it ends in the same text.
    if (!folder_path_usable(want) || !std::filesystem::is_directory(want, ec)) throw Error(kFolderMissingText);
    storage::settings_write(db, vault, "sync_folder", want);
}

}  // namespace ovik::sync
