#pragma once
// Which paths the page may reach on disk. Every page may call every command, so a path the page
// names reaches the file system only where the user chose it in a file dialog (or opened the
// file with the application): files an open dialog returned and the path a save dialog returned
// (this run), folders a folder dialog returned with all below them (kept across runs in the
// sealed back-end setting "file_grants", at most 64, newest kept), and the default export folder
// for creating exports. The application data folder and the vault folders are never reachable.
//
// Paths are compared canonically: links resolved, a path that does not exist yet by its nearest
// existing folder. A check answers the canonical path, which is what the caller then opens, so a
// ".." or a link cannot lead elsewhere than what was checked.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

// The refusal of every check.
inline constexpr std::string_view kChooseInDialog = "Choose that file or folder in a file dialog first.";
inline constexpr std::string_view kFileGrantsKey = "file_grants";
inline constexpr std::size_t kMaxFolderGrants = 64;

// `text` made absolute (against the working folder), its "." and ".." folded, its existing part
// resolved; nothing for an empty text, a NUL byte, or a link that leads nowhere.
std::optional<std::string> canonical_path(std::string_view text);

// Whether `path` is `folder` or lies below it (both canonical).
bool path_within(std::string_view path, std::string_view folder);

// $XDG_DOWNLOAD_DIR when set and absolute, else "~/Downloads".
std::string default_export_folder();

class FileGrants {
public:
    static constexpr std::string_view state_key = "file_grants";

    // The folders that no grant reaches (the application data folder, the data root, the vault
    // folders), asked at each check; set once by the application.
    void set_protected(std::function<std::vector<std::string>()> roots);
    void set_default_export_folder(std::string folder);

    // What a dialog returned: kind "open", "save" or "folder". Folder grants are remembered to
    // be stored by store().
    void granted(std::string_view kind, const std::vector<std::string>& paths);
    // A file the application was asked to open (this run).
    void grant_file(std::string_view path);

    // The stored folder grants merged in (once per open vault key); failures leave them out.
    void load(db::Db& db, const vault::Vault& vault);
    // The folder grants written to the setting, newest 64.
    void store(db::Db& db, const vault::Vault& vault);
    std::vector<std::string> folders() const;

    // Each answers the canonical path to use, or throws kChooseInDialog.
    // A granted file or one below a granted folder.
    std::string readable(std::string_view path) const;
    // A save-dialog path, or the review report directly in a granted folder.
    std::string save_target(std::string_view path) const;
    // A folder to create exports in: below a granted folder, or the default export folder.
    std::string export_folder(std::string_view dir) const;
    // A folder at or below a granted folder.
    std::string granted_folder(std::string_view dir) const;

private:
    std::string checked(std::string_view path) const;  // canonical and not protected
    bool below_folder_grant(const std::string& path) const;

    mutable std::mutex mutex_;
    std::function<std::vector<std::string>()> protected_;
    std::string default_export_;
    std::vector<std::string> files_;       // open dialogs and opened files
    std::vector<std::string> save_paths_;  // save dialogs
    std::vector<std::string> folders_;     // oldest first
    bool loaded_ = false;
};

}  // namespace ovik::storage
