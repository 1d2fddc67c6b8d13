#include "app/install_access.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <vector>

#include "core/error.hpp"
#include "core/open_no_links.hpp"
#include "core/utf8.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invocation.hpp"
#include "platform/current_exe.hpp"
#include "platform/elevated_run.hpp"

namespace ovik::app {
namespace {

namespace fs = std::filesystem;

// True when the open was refused for want of rights. A busy executable (ETXTBSY, the running
// program itself) and every other failure mark nothing.
bool refused(const OpenForTest& open, const std::string& path, int flags, int mode, bool remove_after) {
    const int fd = open ? open(path.c_str(), flags, mode) : ::open(path.c_str(), flags, mode);
    if (fd >= 0) {
        ::close(fd);
        if (remove_after) ::unlink(path.c_str());
        return false;
    }
    const int err = errno;
    if (remove_after) ::unlink(path.c_str());
    return err == EACCES || err == EPERM;
}

// The passwd name of `person`; "" when it has none.
std::string account_name(uid_t person) {
    std::vector<char> buf(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(person, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
    return core::utf8_lossy(found->pw_name);
}

// Whether the folder and everything in it is `person`'s own (links not followed): only then
// can the account's own chmod give it write access everywhere; one file of root's and chmod
// fails with EPERM.
bool all_mine(const std::string& folder, uid_t person) {
    const auto mine = [person](const fs::path& p) {
        struct stat st{};
        return ::lstat(p.c_str(), &st) == 0 && st.st_uid == person;
    };
    if (!mine(folder)) return false;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (!mine(it->path())) return false;
    return !ec;
}

// The access list the fix gives the user: read and write (and search on folders) on what is
// there, and as default entries on every folder, so what is made there later inherits it.
std::string file_entries(uid_t person) { return "u:" + std::to_string(person) + ":rwX"; }
std::string folder_entries(uid_t person) { return file_entries(person) + ",d:" + file_entries(person); }

// Run as root, from inside the folder, which must still be the one checked (its device and
// inode, $2) or nothing is changed. setfacl finds each entry by its path from ".", so root
// grants only a tree nobody else can change while it works: every folder root's and not
// writable by its group, others or an access-list entry (whose mask the group bits show), and
// no file with a second name, which may lie outside. Files first, then the folders, each after
// the folders in it: nothing opened to the user lies ahead of the walk. No link is followed or
// changed ($3 stat, $4 find, $5 setfacl, $6 and $7 the entries for files and folders).
constexpr const char* kGrantScript = R"sh(cd -P -- "$1" || exit 65
[ "$("$3" -c %d:%i .)" = "$2" ] || exit 65
bad=$("$4" -P . \( -type d \( ! -uid 0 -o -perm /022 \) -printf d -quit \) -o \( -type f -links +1 -printf f -quit \)) || exit
case $bad in d) exit 66 ;; f) exit 67 ;; esac
"$4" -P . -type f -exec "$5" -P -m "$6" -- {} + || exit
exec "$4" -P . -depth -type d -exec "$5" -P -m "$7" -- {} +
)sh";
constexpr int kFolderChanged = 65;
constexpr int kFolderNotRoots = 66;
constexpr int kFileLinked = 67;

// The folder as root will find it: reached without a link anywhere on its path, so one swapped
// in before this read fails it, and one swapped in after fails root's comparison.
struct stat folder_stat(const std::string& folder) {
    struct stat st{};
    const core::UniqueFd fd = core::open_no_links(folder, O_PATH | O_DIRECTORY);
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) throw Error(kFolderChangedText);
    return st;
}

std::string identity_text(const struct stat& st) { return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino); }

// One word of a shell command line: as it is when plain, else in single quotes.
std::string shell_word(const std::string& w) {
    if (!w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./:,+=@%") ==
                          std::string::npos)
        return w;
    std::string out = "'";
    for (const char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// chmod -R u+w on what the user owns below and at `folder`; links are not followed.
void owner_write_add(const std::string& folder) {
    int failure = 0;
    const auto add = [&failure](const fs::path& p) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
        if (::chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0 && failure == 0) failure = errno;
    };
    add(folder);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) add(it->path());
    if (failure != 0) throw_os_error(failure);
    if (ec) throw_os_error(ec);
}

}  // namespace

nlohmann::ordered_json install_access_json(const InstallAccess& a) {
    return {{"state", a.state}, {"folder", a.folder}, {"account", a.account}, {"command", a.command}};
}

std::string install_folder_identity(const std::string& folder) { return identity_text(folder_stat(folder)); }

void install_access_grant(const std::string& folder, uid_t person, std::stop_token stop) {
    const struct stat st = folder_stat(folder);
    // Root would refuse the folder itself too; said here, no prompt is shown for it.
    if (st.st_uid == person) throw Error(kOwnFolderForeignText);
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) throw Error(kFolderNotRootsText);
    const std::vector<std::string> args{folder,
                                        identity_text(st),
                                        platform::required_system_program("stat"),
                                        platform::required_system_program("find"),
                                        platform::required_system_program("setfacl"),
                                        file_entries(person),
                                        folder_entries(person)};
    try {
        platform::run_elevated_script(kGrantScript, args, std::move(stop));
    } catch (const platform::ElevatedProgramFailed& e) {
        if (e.code() == kFolderChanged) throw Error(kFolderChangedText);
        if (e.code() == kFolderNotRoots) throw Error(kFolderNotRootsText);
        if (e.code() == kFileLinked) throw Error(kFileLinkedText);
        throw Error("setfacl exited with code " + std::to_string(e.code()));
    }
}

AccessFix install_access_fix_for(const std::string& folder, uid_t person) {
    if (all_mine(folder, person)) return {"chmod", {"-R", "u+w", "--", folder}, false};
    return {"setfacl", {"-P", "-R", "-m", folder_entries(person), "--", folder}, true};
}

std::string install_access_fix_text(const AccessFix& fix) {
    std::string out = fix.program;
    for (const auto& a : fix.args) out += " " + shell_word(a);
    return out;
}

InstallAccess install_access_check(const std::string& program_path, const OpenForTest& open, const SystemFolders& system,
                                   uid_t person) {
    std::string folder = fs::path(program_path).parent_path().string();
    if (folder.empty()) return {};
    bool refused_any = refused(open, program_path, O_WRONLY | O_CLOEXEC, 0, false);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string probe = folder + "/.qel-write-check-" + std::to_string(::getpid()) + "-" + std::to_string(nanos < 0 ? 0 : nanos);
    refused_any = refused(open, probe, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600, true) || refused_any;
    if (!refused_any) return {};
    InstallAccess a;
    a.folder = core::utf8_lossy(folder);
    if (folder_is_system(fs::path(folder).lexically_normal().string(), program_path, system)) {
        a.state = "protected";
        return a;
    }
    a.state = "needsAdmin";
    a.account = account_name(person);
    a.command = install_access_fix_text(install_access_fix_for(folder, person));
    return a;
}

nlohmann::ordered_json install_access() {
    const auto exe = platform::current_exe_text();
    return install_access_json(exe ? install_access_check(*exe) : InstallAccess{});
}

InstallAccess install_access_fix_at(const std::string& program_path, std::stop_token stop, const OpenForTest& open,
                                    const SystemFolders& system, uid_t person) {
    const InstallAccess before = install_access_check(program_path, open, system, person);
    if (before.state != "needsAdmin") return before;
    const std::string folder = fs::path(program_path).parent_path().string();
    const AccessFix fix = install_access_fix_for(folder, person);
    if (fix.elevated)
        install_access_grant(folder, person, std::move(stop));
    else
        owner_write_add(folder);
    return install_access_check(program_path, open, system, person);
}

nlohmann::ordered_json install_access_fix(ipc::Window window, std::stop_token stop) {
    if (window.label.empty())
        throw Error(ipc::detail::invalid_args("install_access_fix", "window", "current webview is not a WebviewWindow"));
    const auto exe = platform::current_exe_text();
    if (!exe) throw_os_error(errno);
    return install_access_json(install_access_fix_at(*exe, std::move(stop)));
}

}  // namespace ovik::app
