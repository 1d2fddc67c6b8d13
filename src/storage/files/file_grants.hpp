#pragma once
// Which paths the page may reach on disk. Every page may call every command, so a path the page
// names reaches the file system only where the user chose it in a file dialog (or opened the
// file with the application): files an open dialog returned and the path a save dialog returned
// (this run), folders a folder dialog returned with all below them (kept across runs in the
// sealed back-end setting "file_grants", at most 64, newest kept), and the default export folder
// for creating exports. The application data folder and the vault folders are never reachable.
//
// Paths are compared canonically: links resolved, a path that does not exist yet by its nearest
// existing folder. A check answers the canonical path. A file is then opened with
// open_readable and a folder written into through open_folder: both walk that canonical path
// without following any link, so a link swapped in after the check fails the open instead of
// leading elsewhere, and a read checks what was opened (a regular file, not a hard link to a
// file of the protected folders).
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.hpp"
#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

// The refusal of every check.
inline constexpr std::string_view kChooseInDialog = "Choose that file or folder in a file dialog first.";
inline constexpr std::string_view kFileGrantsKey = "file_grants";
inline constexpr std::size_t kMaxFolderGrants = 64;

// The absolute path `text` with its "." and ".." folded and its existing part resolved; nothing
// for a relative or empty text (it would resolve against whatever folder the program started
// in), a NUL byte, or a link that leads nowhere.
std::optional<std::string> canonical_path(std::string_view text);

// Whether `path` is `folder` or lies below it (both canonical).
bool path_within(std::string_view path, std::string_view folder);

// A page-named file opened for reading: the descriptor, or the failure (an errno, or
// core::kNotRegularFile for a FIFO, a device or a socket).
struct OpenedFile {
    core::UniqueFd fd;
    int error = 0;
};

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
    // The same without the protected folders' test, for a command whose own rules refuse the
    // application's folders with their own texts (adding a vault).
    std::string chosen_folder(std::string_view dir) const;

    // readable(), then the file opened without links and without blocking, accepted only as a
    // regular file; throws kChooseInDialog also for a hard link to a protected folder's file.
    OpenedFile open_readable(std::string_view path) const;
    // A folder that a check above answered, opened without links (missing folders made with
    // `create`); throws the system's text.
    static core::UniqueFd open_folder(const std::string& real, bool create);

private:
    std::string checked(std::string_view path) const;  // canonical and not protected
    bool below_folder_grant(const std::string& path) const;
    std::vector<std::string> protected_roots() const;  // canonical
    bool links_protected_file(int fd) const;

    mutable std::mutex mutex_;
    std::function<std::vector<std::string>()> protected_;
    std::string default_export_;
    std::vector<std::string> files_;       // open dialogs and opened files
    std::vector<std::string> save_paths_;  // save dialogs
    std::vector<std::string> folders_;     // oldest first
    bool loaded_ = false;
};

}  // namespace ovik::storage
