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
// inode, $2) and must hold the running program's file (its name $3, its device and inode $4,
// not reached through a link), or nothing is changed. setfacl finds each entry by its path from
// ".", so root grants only a tree nobody else can change while it works: every folder root's
// and not writable by its group, others or an access-list entry (whose mask the group bits
// show), every file root's or the person's ($5), and no file with a second name, which may lie
// outside. setfacl widens each mask to the entries under it, so an entry the mask holds back
// (getfacl notes its "#effective" rights) that is not the person's own refuses the tree. Files
// first, then the folders, each after the folders in it: nothing opened to the user lies ahead
// of the walk. No link is followed or changed ($6 stat, $7 find, $8 getfacl, $9 setfacl, $10
// and $11 the entries for files and folders).
constexpr const char* kGrantScript = R"sh(stat=$6 find=$7 getfacl=$8 setfacl=$9 files=${10} folders=${11}
cd -P -- "$1" || exit 65
[ "$("$stat" -c %d:%i .)" = "$2" ] || exit 65
[ "$("$stat" -c %d:%i -- "./$3" 2>/dev/null)" = "$4" ] || exit 68
bad=$("$find" -P . \( -type d \( ! -uid 0 -o -perm /022 \) -printf d -quit \) -o \
  \( -type f -links +1 -printf f -quit \) -o \( -type f ! -uid 0 ! -uid "$5" -printf o -quit \)) || exit
case $bad in d) exit 66 ;; f) exit 67 ;; o) exit 69 ;; esac
acl=$("$getfacl" -R -P -n -s -- .) || exit
printf '%s\n' "$acl" | while IFS= read -r line; do
  case $line in
    "# file: "*|"user:$5:"*|"default:user:$5:"*) ;;
    *"#effective:"*) exit 70 ;;
  esac
done || exit
"$find" -P . -type f -exec "$setfacl" -P -m "$files" -- {} + || exit
exec "$find" -P . -depth -type d -exec "$setfacl" -P -m "$folders" -- {} +
)sh";
constexpr int kFolderChanged = 65;
constexpr int kFolderNotRoots = 66;
constexpr int kFileLinked = 67;
constexpr int kNotProgramsFolder = 68;
constexpr int kFileForeign = 69;
constexpr int kOthersRights = 70;

// The folder as root will find it (its facts in `st`): reached without a link anywhere on its
// path, so one swapped in before this read fails it, and one swapped in after fails root's
// comparison.
core::UniqueFd folder_open(const std::string& folder, struct stat& st) {
    core::UniqueFd fd = core::open_no_links(folder, O_PATH | O_DIRECTORY);
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) throw Error(kFolderChangedText);
    return fd;
}

struct stat folder_stat(const std::string& folder) {
    struct stat st{};
    folder_open(folder, st);
    return st;
}

// The program's folder, which must hold the program's own file under its name (not a link to
// it, not another file of that name): whatever folder stands at the path may have been moved
// there since the program started.
struct stat program_folder_stat(const ProgramFile& program) {
    const fs::path path(program.path);
    struct stat st{};
    const core::UniqueFd fd = folder_open(path.parent_path().string(), st);
    struct stat file{};
    const core::UniqueFd exe(::openat(fd.get(), path.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!exe || ::fstat(exe.get(), &file) != 0 || !S_ISREG(file.st_mode) ||
        file.st_dev != program.started_from.device || file.st_ino != program.started_from.inode)
        throw Error(kNotProgramsFolderText);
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

void install_access_grant(const ProgramFile& program, uid_t person, std::stop_token stop) {
    const struct stat st = program_folder_stat(program);
    // Root would refuse the folder itself too; said here, no prompt is shown for it.
    if (st.st_uid == person) throw Error(kOwnFolderForeignText);
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) throw Error(kFolderNotRootsText);
    const fs::path path(program.path);
    const std::vector<std::string> args{path.parent_path().string(),
                                        identity_text(st),
                                        path.filename().string(),
                                        std::to_string(program.started_from.device) + ":" +
                                            std::to_string(program.started_from.inode),
                                        std::to_string(person),
                                        platform::required_system_program("stat"),
                                        platform::required_system_program("find"),
                                        platform::required_system_program("getfacl"),
                                        platform::required_system_program("setfacl"),
                                        file_entries(person),
                                        folder_entries(person)};
    try {
        platform::run_elevated_script(kGrantScript, args, std::move(stop));
    } catch (const platform::ElevatedProgramFailed& e) {
        switch (e.code()) {
            case kFolderChanged: throw Error(kFolderChangedText);
            case kFolderNotRoots: throw Error(kFolderNotRootsText);
            case kFileLinked: throw Error(kFileLinkedText);
            case kNotProgramsFolder: throw Error(kNotProgramsFolderText);
            case kFileForeign: throw Error(kFileForeignText);
            case kOthersRights: throw Error(kOthersRightsText);
            default: throw Error("setfacl exited with code " + std::to_string(e.code()));
        }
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

InstallAccess install_access_fix_at(const ProgramFile& program, std::stop_token stop, const OpenForTest& open,
                                    const SystemFolders& system, uid_t person) {
    const InstallAccess before = install_access_check(program.path, open, system, person);
    if (before.state != "needsAdmin") return before;
    const std::string folder = fs::path(program.path).parent_path().string();
    const AccessFix fix = install_access_fix_for(folder, person);
    if (fix.elevated)
        install_access_grant(program, person, std::move(stop));
    else
        owner_write_add(folder);
    return install_access_check(program.path, open, system, person);
}

nlohmann::ordered_json install_access_fix(ipc::Window window, std::stop_token stop) {
    if (window.label.empty())
        throw Error(ipc::detail::invalid_args("install_access_fix", "window", "current webview is not a WebviewWindow"));
    const auto exe = platform::current_exe_text();
    if (!exe) throw_os_error(errno);
    const auto started_from = platform::current_exe_identity();
    if (!started_from) throw_os_error(errno);
    return install_access_json(install_access_fix_at({*exe, *started_from}, std::move(stop)));
}

}  // namespace ovik::app
