#pragma once
// Whether this account can change the program's folder (what a self-update needs), and its
// repair. A folder of the system (install_folder_facts.hpp) is "protected": no repair. Another
// folder this account may not write is "needsAdmin": the fix grants the user read and write on
// everything in it, new files included (an access list with default entries), through one
// elevated run of setfacl. Root grants only the folder that holds the running program's own
// file (its device and inode, read without following a link: whatever folder stands at the
// path may have been moved there), and only a tree nobody but root can change while it works,
// since setfacl finds every entry again by its path: the folder still the one checked (its
// device and inode), every folder in it root's and written by root alone, every file root's (or
// the user's), no file with a second name; files first, then each folder after the folders in
// it, following no link. No other account gains a right: setfacl widens an access list's mask
// to the entries it holds, so a tree holding an entry the mask holds back (another account's,
// a group's, the owning group's, or a default one) is refused. A folder the user owns with
// everything in it only needs their own write bit back (chmod, no prompt); one holding another
// account's file is refused, as the user could change it under root's walk.
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/install_folder_facts.hpp"
#include "platform/current_exe.hpp"

namespace ovik::ipc {
struct Window;
}

namespace ovik::app {

struct InstallAccess {
    std::string state = "ok";  // "ok", "needsAdmin" or "protected"
    std::string folder;
    std::string account;  // the passwd name ("needsAdmin" only; "" when unknown)
    std::string command;  // the exact fix ("needsAdmin" only)
};
nlohmann::ordered_json install_access_json(const InstallAccess& a);

// The program the fix is for: its path, and the file the running program was started from.
struct ProgramFile {
    std::string path;
    platform::FileIdentity started_from;
};

// How a write test opens a file (::open's signature); tests inject a refusal.
using OpenForTest = std::function<int(const char* path, int flags, int mode)>;

// The write tests on the program file and a new ".qel-write-check-{pid}-{nanos}" file beside it;
// EACCES or EPERM on either marks the folder refused. `person` is the account the answer is for
// (this process's; tests name another).
InstallAccess install_access_check(const std::string& program_path, const OpenForTest& open = {},
                                   const SystemFolders& system = {}, uid_t person = ::geteuid());

// Root's answer when the folder is no longer the one checked (a link or another folder put in
// its place meanwhile).
inline constexpr const char* kFolderChangedText =
    "The program's folder changed after it was checked; nothing was changed.";
// The grant's refusals, before anything is changed.
inline constexpr const char* kFolderNotRootsText =
    "The program's folder, or a folder in it, is not root's alone (another account owns it or may write in it), "
    "so it cannot be granted safely; nothing was changed.";
inline constexpr const char* kFileLinkedText =
    "A file in the program's folder has another name elsewhere (a hard link), so it cannot be granted safely; "
    "nothing was changed.";
inline constexpr const char* kNotProgramsFolderText =
    "The folder at the program's path does not hold the program that is running, so it cannot be granted; "
    "nothing was changed.";
inline constexpr const char* kFileForeignText =
    "A file in the program's folder belongs to another account, so it cannot be granted safely; nothing was changed.";
inline constexpr const char* kOthersRightsText =
    "A file or folder in the program's folder has an access-list entry that the grant would widen for another "
    "account or group, so it cannot be granted safely; nothing was changed.";
inline constexpr const char* kOwnFolderForeignText =
    "The program's folder is yours, but something in it belongs to another account; root grants nothing in a "
    "folder you can change, so nothing was changed.";

// The folder's identity as root compares it, "device:inode", read without following a link
// anywhere on its path; fails with kFolderChangedText when that reaches no folder.
std::string install_folder_identity(const std::string& folder);

// The elevated grant of the folder of `program` (as checked) to `person`, failing with the
// texts above, the elevated runner's, or "setfacl exited with code {code}".
void install_access_grant(const ProgramFile& program, uid_t person, std::stop_token stop = {});

// The fix for a "needsAdmin" folder, as the user is shown it: the program and its arguments.
struct AccessFix {
    std::string program;  // "setfacl", or "chmod" for a folder wholly the user's own
    std::vector<std::string> args;
    bool elevated = true;
};
AccessFix install_access_fix_for(const std::string& folder, uid_t person = ::geteuid());
// The fix as one shell command line (the folder quoted where it needs to be).
std::string install_access_fix_text(const AccessFix& fix);

nlohmann::ordered_json install_access();
// Applies the fix of a "needsAdmin" folder and checks again; "ok" and "protected" are answered
// as checked, running nothing. A caller that is not a page window is refused.
nlohmann::ordered_json install_access_fix(ipc::Window window, std::stop_token stop = {});

// install_access_fix for one program (what the command runs on the running program).
InstallAccess install_access_fix_at(const ProgramFile& program, std::stop_token stop, const OpenForTest& open = {},
                                    const SystemFolders& system = {}, uid_t person = ::geteuid());

}  // namespace ovik::app
