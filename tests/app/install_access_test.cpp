// The install folder's repair: which refused folders are the system's, the fix shown and run
// (a real setfacl through the stand-in pkexec on a scratch folder of root's, granted to another
// account, or the user's own chmod), the trees root refuses to grant (another account's folder
// or file, an entry whose rights the grant would widen, a folder that does not hold the running
// program), what root refuses when the folder was swapped during the prompt or raced during the
// walk, and the check again afterwards.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "app/install_access.hpp"
#include "ipc/invocation.hpp"
#include "support/error_of.hpp"
#include "support/fake_pkexec.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;
using ovik::test::error_of;
using ovik::test::FakePkexec;

namespace {

namespace fs = std::filesystem;

// Every write test refused, as for a folder of root's.
int refuse_all(const char*, int, int) {
    errno = EACCES;
    return -1;
}

// Facts read from scratch files: no mount point, no dpkg or rpm package, unless a test writes
// one (a stand-in rpm owns the files listed in "rpm-owned").
struct ScratchSystem {
    test::TempFolder dir;
    app::SystemFolders where{dir / "info", dir / "mountinfo", dir / "rpm"};
    ScratchSystem() {
        std::filesystem::create_directory(where.dpkg_info);
        test::put_file(where.mountinfo.string(), "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n");
        test::put_file(where.rpm.string(), "#!/bin/sh\n[ \"$1 $2\" = \"-qf --quiet\" ] && grep -qxF -- \"$3\" '" +
                                               (dir / "rpm-owned") + "'\n");
        ::chmod(where.rpm.c_str(), 0755);
        test::put_file(dir / "rpm-owned", "");
    }
};

// The output of getfacl (the system's, whatever PATH says) for `path`, numeric, with `options`.
std::string getfacl(const std::string& options, const std::string& path) {
    std::string out;
    FILE* p = ::popen((platform::system_program("getfacl").string() + " -n " + options + " -- '" + path + "' 2>&1").c_str(),
                      "r");
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
}

// The access list of `path`, without its heading; with `recursive`, for it and everything below
// it (links not followed), each under its name.
std::string acl_of(const std::string& path, bool recursive = false) {
    return getfacl(recursive ? "-R -P -p" : "--omit-header", path);
}

// Every access list below and at `path` beyond the file modes ("" when there is none).
std::string access_lists_in(const std::string& path) { return getfacl("-R -P -p -s", path); }

bool has_access_list(const std::string& path) { return ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0; }

// The program as though it had been started from `exe` (nothing when there is no such file).
app::ProgramFile program_of(const std::string& exe) {
    struct stat st{};
    if (::stat(exe.c_str(), &st) != 0) return {exe, {}};
    return {exe, {st.st_dev, st.st_ino}};
}

// The account the repair is for: not root, who runs the tests and owns the trees it grants.
uid_t person() {
    const passwd* nobody = ::getpwnam("nobody");
    return nobody ? nobody->pw_uid : 65534;
}

// The rights every entry of the tree at `path` gives anyone but the person, as they take effect
// (an entry's rights within its mask), by file and entry.
std::map<std::string, std::string> others_rights(const std::string& path) {
    std::istringstream acl(getfacl("-R -P -p -e", path));
    const std::string mine = "user:" + std::to_string(person()) + ":";
    std::map<std::string, std::string> out;
    std::string file;
    for (std::string line; std::getline(acl, line);) {
        if (line.starts_with("# file: ")) file = line.substr(8);
        if (line.empty() || line.starts_with("#") || line.starts_with(mine) || line.starts_with("default:" + mine) ||
            line.find("mask::") != std::string::npos)
            continue;
        const std::string entry = line.substr(0, line.find('\t'));
        const auto effective = line.find("#effective:");
        const auto tag = entry.rfind(':');
        out[file + " " + entry.substr(0, tag)] = effective == std::string::npos ? entry.substr(tag + 1) : line.substr(effective + 11);
    }
    return out;
}

// Each entry of `before` whose rights are not the same in `after`, with both ("" when none). An
// entry new in `after` is a folder's first default list, copied from its own entries.
std::string rights_changed(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
    std::string out;
    for (const auto& [entry, rights] : before) {
        const auto now = after.find(entry);
        const std::string then = now == after.end() ? "(gone)" : now->second;
        if (then != rights) out += entry + ": " + rights + " -> " + then + "\n";
    }
    return out;
}

// A program folder of root's (CI runs as root), reachable by the person, whose write tests are
// refused until it carries an access list; and a root-only file outside it.
struct RootFolder {
    test::TempFolder tmp;
    std::string folder = tmp / "opt-qel";
    std::string exe = folder + "/qel-vevu";
    std::string outside = tmp / "secret";  // standing for /etc/shadow
    RootFolder() {
        ::chmod(tmp.path().c_str(), 0755);
        std::filesystem::create_directories(folder + "/resources");
        test::put_file(exe, "x");
        test::put_file(folder + "/resources/app.dat", "x");
        test::put_file(outside, "secret");
        ::chmod(outside.c_str(), 0600);
    }
    app::OpenForTest open() const {
        return [dir = folder](const char* path, int flags, int mode) {
            if (!has_access_list(dir)) {
                errno = EACCES;
                return -1;
            }
            return ::open(path, flags, mode);
        };
    }
};

// Programs found first in a folder of stand-ins for one scope, then in the system's folders.
class StandInPrograms {
public:
    StandInPrograms(const std::string& name, const std::string& script) {
        const std::string file = dir_ / name;
        test::put_file(file, script);
        ::chmod(file.c_str(), 0755);
        std::vector<fs::path> dirs{dir_.path()};
        for (const auto& d : platform::system_program_default_dirs()) dirs.push_back(d);
        platform::system_program_dirs_set(dirs);
    }
    ~StandInPrograms() { platform::system_program_dirs_set(platform::system_program_default_dirs()); }
    StandInPrograms(const StandInPrograms&) = delete;
    StandInPrograms& operator=(const StandInPrograms&) = delete;

private:
    test::TempFolder dir_;
};

}  // namespace

TEST(InstallAccessRepair, TheSystemsFoldersAreProtected) {
    ScratchSystem sys;
    test::put_file((sys.where.dpkg_info / "qel-vevu.list").string(), "/.\n/opt/packaged\n/opt/packaged/qel-vevu\n");
    test::put_file(sys.dir / "rpm-owned", "/opt/rpm-packaged/qel-vevu\n");
    test::put_file(sys.where.mountinfo.string(),
                   "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 22 8:17 / /media/usb\\040stick rw - vfat /dev/sdb1 rw\n");
    const struct {
        const char* program;
        const char* state;
    } cases[] = {
        {"/usr/lib/qel-vevu/qel-vevu", "protected"},
        {"/usr/bin/qel-vevu", "protected"},
        {"/bin/qel-vevu", "protected"},
        {"/sbin/qel-vevu", "protected"},
        {"/lib64/qel/qel-vevu", "protected"},
        {"/libexec/qel/qel-vevu", "protected"},
        {"/etc/qel/qel-vevu", "protected"},
        {"/var/opt/qel/qel-vevu", "protected"},
        {"/boot/qel-vevu", "protected"},
        {"/nix/store/abc-qel-vevu/bin/qel-vevu", "protected"},
        {"/snap/qel-vevu/12/qel-vevu", "protected"},
        {"/qel-vevu", "protected"},                      // the file system's root
        {"/media/usb stick/qel-vevu", "protected"},      // a mount point
        {"/opt/packaged/qel-vevu", "protected"},         // a dpkg package's file
        {"/opt/packaged/other/qel-vevu", "needsAdmin"},  // beside it, not listed
        {"/opt/rpm-packaged/qel-vevu", "protected"},     // an rpm package's file
        {"/opt/qel/qel-vevu", "needsAdmin"},
        // The shared roots themselves: a grant there would hand over every program in them.
        {"/opt/qel-vevu", "protected"},
        {"/home/qel-vevu", "protected"},
        {"/srv/qel-vevu", "protected"},
        {"/root/qel-vevu", "protected"},
        {"/mnt/qel-vevu", "protected"},
        {"/run/qel-vevu", "protected"},
        {"/media/qel-vevu", "protected"},
        {"/tmp/qel-vevu", "protected"},
        {"/var/tmp/qel-vevu", "protected"},
        {"/home/someone/qel/qel-vevu", "needsAdmin"},
        {"/optional/qel-vevu", "needsAdmin"},
        {"/usrlocal/qel-vevu", "needsAdmin"},  // /usr is a whole component
        {"/media/usb stick/qel/qel-vevu", "needsAdmin"},
    };
    for (const auto& c : cases) {
        const auto a = app::install_access_check(c.program, refuse_all, sys.where);
        EXPECT_EQ(a.state, c.state) << c.program;
        EXPECT_EQ(a.folder, std::filesystem::path(c.program).parent_path().string()) << c.program;
        if (a.state == std::string("protected")) {
            EXPECT_EQ(a.account, "") << c.program;
            EXPECT_EQ(a.command, "") << c.program;
        }
    }
}

TEST(InstallAccessRepair, AFolderOfRootsIsGrantedToTheUserThroughOnePrompt) {
    ScratchSystem sys;
    RootFolder f;
    // A link in the folder to a file outside it is left as it is, and so is the file.
    ASSERT_EQ(::symlink(f.outside.c_str(), (f.folder + "/resources/outside").c_str()), 0);
    const std::string uid = std::to_string(person());
    const auto before = app::install_access_check(f.exe, f.open(), sys.where, person());
    EXPECT_EQ(before.state, "needsAdmin");
    EXPECT_EQ(before.folder, f.folder);
    EXPECT_EQ(before.account, "nobody");
    const std::string entries = "u:" + uid + ":rwX,d:u:" + uid + ":rwX";
    EXPECT_EQ(before.command, "setfacl -P -R -m " + entries + " -- " + f.folder);

    // Programs named on this PATH are never the ones root runs.
    test::MarkerPath path({"sh", "setfacl", "getfacl", "stat", "find"});
    FakePkexec pkexec("run");
    const auto after = app::install_access_fix_at(program_of(f.exe), {}, f.open(), sys.where, person());
    EXPECT_EQ(app::install_access_json(after).dump(), R"({"state":"ok","folder":"","account":"","command":""})");
    EXPECT_EQ(path.ran(), "");
    // One prompt, for a root script given the folder as checked and the entries shown; every
    // program in it by its full path.
    const auto calls = pkexec.calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 16u);
    struct stat st{}, exe{};
    ASSERT_EQ(::stat(f.folder.c_str(), &st), 0);
    ASSERT_EQ(::stat(f.exe.c_str(), &exe), 0);
    const std::vector<std::string> want{test::kPkexecOption,
                                        platform::system_program("sh"),
                                        "-c",
                                        calls[0][3],
                                        "sh",
                                        f.folder,
                                        std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino),
                                        "qel-vevu",
                                        std::to_string(exe.st_dev) + ":" + std::to_string(exe.st_ino),
                                        uid,
                                        platform::system_program("stat"),
                                        platform::system_program("find"),
                                        platform::system_program("getfacl"),
                                        platform::system_program("setfacl"),
                                        "u:" + uid + ":rwX",
                                        entries};
    EXPECT_EQ(calls[0], want);
    for (const std::size_t program : {1u, 10u, 11u, 12u, 13u}) EXPECT_EQ(calls[0][program].front(), '/') << calls[0][program];
    // setfacl really granted it, to what is there and to what comes later.
    EXPECT_NE(acl_of(f.folder).find("default:user:" + uid + ":rwx"), std::string::npos) << acl_of(f.folder);
    EXPECT_NE(acl_of(f.folder + "/resources").find("default:user:" + uid + ":rwx"), std::string::npos);
    EXPECT_NE(acl_of(f.folder + "/resources/app.dat").find("user:" + uid + ":rw-"), std::string::npos);
    EXPECT_FALSE(has_access_list(f.outside));
    // A file made later inherits the grant (rwx, of which a file's mode lets rw- take effect).
    test::put_file(f.folder + "/resources/later.dat", "x");
    EXPECT_NE(acl_of(f.folder + "/resources/later.dat").find("user:" + uid + ":rwx\t#effective:rw-"), std::string::npos)
        << acl_of(f.folder + "/resources/later.dat");
}

// Root grants only a tree that nobody but root can change while it works; anything else is
// refused with nothing changed, by root after the prompt or, for what the folder itself shows,
// before any prompt.
TEST(InstallAccessRepair, ATreeAnotherAccountCouldChangeIsRefusedWithNothingChanged) {
    const uid_t other = 23456;
    struct Case {
        const char* name;
        std::function<void(const RootFolder&)> make;
        std::string failure;
        std::size_t prompts;
    };
    const Case cases[] = {
        {"a folder in it another account's",
         [](const RootFolder& f) { ASSERT_EQ(::chown((f.folder + "/resources").c_str(), other, other), 0); },
         app::kFolderNotRootsText, 1},
        {"a folder in it its group may write",
         [](const RootFolder& f) { ::chmod((f.folder + "/resources").c_str(), 0775); }, app::kFolderNotRootsText, 1},
        {"a folder in it anyone may write, as /tmp",
         [](const RootFolder& f) { ::chmod((f.folder + "/resources").c_str(), 01777); }, app::kFolderNotRootsText, 1},
        {"a folder in it an access-list entry lets another account write",
         [](const RootFolder& f) {
             ASSERT_EQ(std::system(("setfacl -m u:23456:rwx -- '" + f.folder + "/resources'").c_str()), 0);
         },
         app::kFolderNotRootsText, 1},
        {"the folder another account's",
         [](const RootFolder& f) { ASSERT_EQ(::chown(f.folder.c_str(), other, other), 0); }, app::kFolderNotRootsText, 0},
        {"the folder its group may write", [](const RootFolder& f) { ::chmod(f.folder.c_str(), 0775); },
         app::kFolderNotRootsText, 0},
        {"a file in it with a second name outside",
         [](const RootFolder& f) { ASSERT_EQ(::link(f.outside.c_str(), (f.folder + "/resources/linked").c_str()), 0); },
         app::kFileLinkedText, 1},
        {"a file in it another account's, which only that account may read",
         [](const RootFolder& f) {
             test::put_file(f.folder + "/resources/theirs", "their secret");
             ASSERT_EQ(::chown((f.folder + "/resources/theirs").c_str(), other, other), 0);
             ASSERT_EQ(::chmod((f.folder + "/resources/theirs").c_str(), 0600), 0);
         },
         app::kFileForeignText, 1},
        {"the user's own folder holding another account's file",
         [](const RootFolder& f) {
             ASSERT_EQ(::chown(f.folder.c_str(), person(), person()), 0);
             ASSERT_EQ(::chown(f.exe.c_str(), person(), person()), 0);
             ASSERT_EQ(::chown((f.folder + "/resources").c_str(), person(), person()), 0);
         },
         app::kOwnFolderForeignText, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchSystem sys;
        RootFolder f;
        c.make(f);
        const std::string tree_before = acl_of(f.tmp.path(), true);
        const auto before = app::install_access_check(f.exe, f.open(), sys.where, person());
        EXPECT_EQ(before.state, "needsAdmin");
        EXPECT_TRUE(before.command.starts_with("setfacl -P -R ")) << before.command;
        FakePkexec pkexec("run");
        EXPECT_EQ(error_of([&] { app::install_access_fix_at(program_of(f.exe), {}, f.open(), sys.where, person()); }),
                  c.failure);
        EXPECT_EQ(pkexec.calls().size(), c.prompts);
        // Nothing in the tree, nor the file outside it, carries an entry it did not have.
        EXPECT_EQ(acl_of(f.tmp.path(), true), tree_before);
    }
}

// setfacl widens an access list's mask to the entries under it: a grant to the person must
// leave every other account's and group's rights as they took effect before. A tree where it
// would not is refused with nothing changed; elsewhere the grant goes ahead.
TEST(InstallAccessRepair, NoOtherAccountGainsARightThroughTheGrant) {
    const struct {
        const char* name;
        const char* entries;  // setfacl -m's entries
        const char* on;       // below the program's folder
        std::string failure;
    } cases[] = {
        {"another account's entry that the mask holds back", "u:23456:rwx,m::r-x", "resources/app.dat",
         app::kOthersRightsText},
        {"a group's entry that the mask holds back", "g:23457:rwx,m::r-x", "resources", app::kOthersRightsText},
        {"the owning group's entry that the mask holds back", "g::rw-,m::r--", "resources/app.dat", app::kOthersRightsText},
        {"a default entry that the default mask holds back", "d:u:23456:rwx,d:m::r-x", "resources",
         app::kOthersRightsText},
        {"another account's entry within the mask", "u:23456:r-x", "resources/app.dat", "<no error>"},
        {"the person's own entry that the mask holds back", "u:65534:rwx,m::r-x", "resources/app.dat", "<no error>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchSystem sys;
        RootFolder f;
        const std::string target = f.folder + "/" + c.on;
        ASSERT_EQ(std::system(("setfacl -m " + std::string(c.entries) + " -- '" + target + "'").c_str()), 0);
        const std::string acl_before = acl_of(f.tmp.path(), true);
        const auto rights_before = others_rights(f.tmp.path());
        FakePkexec pkexec("run");
        EXPECT_EQ(error_of([&] { app::install_access_fix_at(program_of(f.exe), {}, f.open(), sys.where, person()); }),
                  c.failure);
        EXPECT_EQ(rights_changed(rights_before, others_rights(f.tmp.path())), "");
        if (c.failure == app::kOthersRightsText) EXPECT_EQ(acl_of(f.tmp.path(), true), acl_before);
        else EXPECT_TRUE(has_access_list(f.folder + "/resources/app.dat"));
    }
}

// Root grants only the folder that holds the running program's own file. A folder the person
// may write holds the program's folder of root's and another of root's: moving the other to
// the program's path must not get it granted, and neither must a folder whose program file
// is no longer the one that runs.
TEST(InstallAccessRepair, OnlyTheFolderThatHoldsTheRunningProgramIsGranted) {
    const struct {
        const char* name;
        bool moved_in;             // the other folder moved to the program's path before the fix
        bool same_name;            // the other folder holds a file named as the program
        const char* during_prompt;  // run as root while the prompt waits; {f} the program's folder
        std::size_t prompts;
    } cases[] = {
        {"another folder of root's moved to the program's path", true, false, nullptr, 0},
        {"one holding a file of the program's name moved there", true, true, nullptr, 0},
        {"the program's file replaced while the prompt waits", false, false,
         "cp '{f}/qel-vevu' '{f}/qel-vevu.new' && mv '{f}/qel-vevu.new' '{f}/qel-vevu'", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchSystem sys;
        test::TempFolder tmp;
        ::chmod(tmp.path().c_str(), 0755);
        const std::string apps = tmp / "apps", folder = apps + "/qel", other = apps + "/other";
        fs::create_directories(folder + "/resources");
        fs::create_directories(other);
        ASSERT_EQ(::chown(apps.c_str(), person(), person()), 0);
        test::put_file(folder + "/qel-vevu", "program");
        ::chmod((folder + "/qel-vevu").c_str(), 0755);
        test::put_file(folder + "/resources/app.dat", "x");
        test::put_file(other + "/secret", "secret");  // standing for another program's root-only file
        ::chmod((other + "/secret").c_str(), 0600);
        if (c.same_name) test::put_file(other + "/qel-vevu", "another program");
        const app::ProgramFile program = program_of(folder + "/qel-vevu");
        if (c.moved_in) {
            // The person needs no right on either folder to exchange them in a folder of their own.
            const pid_t mover = ::fork();
            ASSERT_GE(mover, 0);
            if (mover == 0) {
                const bool moved = ::setgroups(0, nullptr) == 0 && ::setgid(person()) == 0 && ::setuid(person()) == 0 &&
                                   ::rename(folder.c_str(), (folder + ".old").c_str()) == 0 &&
                                   ::rename(other.c_str(), folder.c_str()) == 0;
                ::_exit(moved ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(mover, &status, 0), mover);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        std::optional<std::string> during;
        if (c.during_prompt) {
            during = c.during_prompt;
            for (std::size_t at; (at = during->find("{f}")) != std::string::npos;) during->replace(at, 3, folder);
        }
        EXPECT_EQ(app::install_access_check(program.path, refuse_all, sys.where, person()).state, "needsAdmin");
        FakePkexec pkexec("run", during);
        EXPECT_EQ(error_of([&] { app::install_access_fix_at(program, {}, refuse_all, sys.where, person()); }),
                  app::kNotProgramsFolderText);
        EXPECT_EQ(pkexec.calls().size(), c.prompts);
        EXPECT_EQ(access_lists_in(tmp.path()), "");
    }
}

// What another process of the user's can do while the prompt waits: root changes only the
// folder checked, never through a link.
TEST(InstallAccessRepair, TheFixThroughThePromptChangesOnlyTheFolderChecked) {
    const struct {
        const char* name;
        const char* during_prompt;  // run by the stand-in prompt before the program; {f} the folder, {v} another folder
    } cases[] = {
        {"a link to another folder swapped in", "mv '{f}' '{f}.aside' && ln -s '{v}' '{f}'"},
        {"another folder moved in", "mv '{f}' '{f}.aside' && mv '{v}' '{f}'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchSystem sys;
        RootFolder f;
        const std::string other = f.tmp / "other";  // standing for /etc
        std::filesystem::create_directory(other);
        std::string during = c.during_prompt;
        for (std::size_t at; (at = during.find("{f}")) != std::string::npos;) during.replace(at, 3, f.folder);
        for (std::size_t at; (at = during.find("{v}")) != std::string::npos;) during.replace(at, 3, other);
        EXPECT_EQ(app::install_access_check(f.exe, f.open(), sys.where, person()).state, "needsAdmin");

        FakePkexec pkexec("run", during);
        EXPECT_EQ(error_of([&] { app::install_access_fix_at(program_of(f.exe), {}, f.open(), sys.where, person()); }),
                  app::kFolderChangedText);
        EXPECT_EQ(pkexec.calls().size(), 1u);
        EXPECT_FALSE(has_access_list(f.folder + ".aside"));
        // The other folder, wherever it now is, never.
        EXPECT_FALSE(has_access_list(std::filesystem::exists(other) ? other : f.folder));
    }
}

// The identity root compares is read without following a link anywhere on the path: while
// another process keeps exchanging the folder with a link to another folder, every identity
// read is the folder's own (or the read fails), never the other's.
TEST(InstallAccessRepair, TheFoldersIdentityIsNeverReadThroughALink) {
    test::TempFolder tmp;
    const std::string folder = tmp / "qel", link = tmp / "qel.link", other = tmp / "other";
    fs::create_directories(folder);
    fs::create_directories(other + "/qel");
    const auto identity = [](const std::string& p) {
        struct stat st{};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    };
    const std::string own = identity(folder);
    EXPECT_EQ(app::install_folder_identity(folder), own);
    // A link at the end of the path, or on the way to it.
    ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
    EXPECT_EQ(error_of([&] { app::install_folder_identity(link); }), app::kFolderChangedText);
    EXPECT_EQ(error_of([&] { app::install_folder_identity(link + "/qel"); }), app::kFolderChangedText);
    EXPECT_EQ(error_of([&] { app::install_folder_identity(tmp / "missing"); }), app::kFolderChangedText);
    test::put_file(tmp / "file", "x");
    EXPECT_EQ(error_of([&] { app::install_folder_identity(tmp / "file"); }), app::kFolderChangedText);

    std::atomic<bool> done{false};
    auto swapper = std::async(std::launch::async, [&] {
        int swaps = 0;
        while (!done.load())
            if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        // Put the folder back at its name.
        if (swaps % 2 != 0) ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        return swaps;
    });
    int read_through_link = 0, reads = 0;
    for (int i = 0; i < 20000; ++i) {
        try {
            const std::string got = app::install_folder_identity(folder);
            ++reads;
            if (got != own) ++read_through_link;
        } catch (const std::exception&) {
            // The link stood there: the check fails, as it should.
        }
    }
    done = true;
    EXPECT_GT(swapper.get(), 0);
    EXPECT_EQ(read_through_link, 0) << "of " << reads << " reads that passed";
    EXPECT_EQ(identity(folder), own);
}

// A process of the user's that waits for root's walk to open a folder and then exchanges that
// folder for a link to a folder elsewhere holding files of the same names (as it could once
// the folder above was opened to the user): nothing outside the tree is ever granted.
TEST(InstallAccessRepair, AFolderSwappedForALinkDuringTheWalkLeadsNowhereElse) {
    RootFolder f;
    const std::string sub = f.folder + "/resources", elsewhere = f.tmp / "elsewhere";
    fs::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "n%03d", i);
        names.emplace_back(name);
        test::put_file(sub + "/" + name, "x");
        test::put_file(elsewhere + "/" + name, "secret");
        ::chmod((elsewhere + "/" + name).c_str(), 0600);
    }
    const std::string swap = sub + ".swap";

    // The watcher is set up as root before it becomes the user, so it is ready before the walk.
    // A folder of the test's own marks the end: opened after the walk, its event comes after
    // all of the walk's.
    const std::string sentinel = f.tmp / "sentinel";
    fs::create_directories(sentinel);
    const int events = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(events, 0);
    ASSERT_GE(::inotify_add_watch(events, sub.c_str(), IN_OPEN | IN_ONLYDIR), 0);
    const int end_watch = ::inotify_add_watch(events, sentinel.c_str(), IN_OPEN | IN_ONLYDIR);
    ASSERT_GE(end_watch, 0);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const uid_t uid = person();
    const pid_t racer = ::fork();
    ASSERT_GE(racer, 0);
    if (racer == 0) {
        // Only system calls from here on.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(events, buf, sizeof buf);
            if (n <= 0) continue;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                char mark = 'e';
                if (e->wd != end_watch)
                    mark = ::symlink(elsewhere.c_str(), swap.c_str()) == 0 &&
                                   ::renameat2(AT_FDCWD, swap.c_str(), AT_FDCWD, sub.c_str(), RENAME_EXCHANGE) == 0
                               ? 'w'
                               : 'l';
                if (::write(report[1], &mark, 1) != 1) ::_exit(1);
            }
        }
    }
    ::close(report[1]);

    FakePkexec pkexec("run");
    EXPECT_EQ(error_of([&] { app::install_access_grant(program_of(f.exe), uid); }), "<no error>");
    // Wait for the racer to have tried at every open of the walk, then end it.
    const int end = ::open(sentinel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(end, 0);
    std::string marks;
    if (end >= 0) {
        ::close(end);
        for (char mark = 0; marks.find('e') == std::string::npos && ::read(report[0], &mark, 1) == 1;) marks += mark;
    }
    EXPECT_GT(marks.size(), 1u) << "the walk opened no folder the racer saw";
    ::kill(racer, SIGKILL);
    int status = 0;
    ::waitpid(racer, &status, 0);
    ::close(report[0]);
    ::close(events);

    EXPECT_FALSE(has_access_list(elsewhere));
    for (const auto& name : names) EXPECT_FALSE(has_access_list(elsewhere + "/" + name)) << name;
    EXPECT_TRUE(has_access_list(f.folder));
}

TEST(InstallAccessRepair, ARefusedOrFailedFixChangesNothing) {
    const struct {
        const char* pkexec;
        std::optional<std::string> find;  // a stand-in find's exit code
        std::string failure;
    } cases[] = {
        {"126", std::nullopt, "cancelled"},
        {"5", std::nullopt, "setfacl exited with code 5"},
        {"127", std::nullopt, platform::kElevationRefusedText},
        // A program of root's script that ends as pkexec's answers would is not mistaken for them.
        {"run", "126", "setfacl exited with code 125"},
        {"run", "127", "setfacl exited with code 125"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pkexec) + " " + c.find.value_or(""));
        ScratchSystem sys;
        RootFolder f;
        std::optional<StandInPrograms> find;
        if (c.find) find.emplace("find", "#!/bin/sh\nexit " + *c.find + "\n");
        FakePkexec pkexec(c.pkexec);
        EXPECT_EQ(error_of([&] { app::install_access_fix_at(program_of(f.exe), {}, f.open(), sys.where, person()); }),
                  c.failure);
        EXPECT_FALSE(has_access_list(f.folder));
        EXPECT_EQ(app::install_access_check(f.exe, f.open(), sys.where, person()).state, "needsAdmin");
    }
}

TEST(InstallAccessRepair, OkAndProtectedFoldersRunNothing) {
    ScratchSystem sys;
    FakePkexec pkexec("0");
    test::TempFolder tmp;
    const std::string exe = tmp / "qel-vevu";
    test::put_file(exe, "x");
    EXPECT_EQ(app::install_access_fix_at(program_of(exe), {}, {}, sys.where).state, "ok");
    EXPECT_EQ(app::install_access_fix_at(program_of("/usr/lib/qel/qel-vevu"), {}, refuse_all, sys.where).state, "protected");
    EXPECT_TRUE(pkexec.calls().empty());
}

TEST(InstallAccessRepair, AFolderOfTheUsersOwnGetsItsWriteBitBackWithoutAPrompt) {
    ScratchSystem sys;
    test::TempFolder tmp;
    const std::string folder = tmp / "qel";
    std::filesystem::create_directories(folder + "/lib");
    const std::string exe = folder + "/qel-vevu";
    test::put_file(exe, "x");
    ::symlink("/etc/hostname", (folder + "/lib/link").c_str());
    for (const auto& p : {exe, folder + "/lib", folder}) ::chmod(p.c_str(), 0555);
    const app::OpenForTest open = [folder](const char* path, int flags, int mode) {
        struct stat st{};
        if (::stat(folder.c_str(), &st) != 0 || (st.st_mode & S_IWUSR) == 0) {
            errno = EACCES;
            return -1;
        }
        return ::open(path, flags, mode);
    };
    const auto before = app::install_access_check(exe, open, sys.where);
    EXPECT_EQ(before.state, "needsAdmin");
    EXPECT_EQ(before.command, "chmod -R u+w -- " + folder);
    FakePkexec pkexec("126");
    EXPECT_EQ(app::install_access_fix_at(program_of(exe), {}, open, sys.where).state, "ok");
    EXPECT_TRUE(pkexec.calls().empty());
    for (const auto& p : {exe, folder + "/lib", folder}) {
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u) << p;
    }
}

TEST(InstallAccessRepair, TheCommandQuotesAFolderThatNeedsIt) {
    const app::AccessFix fix{"setfacl", {"-P", "-R", "-m", "u:7:rwX,d:u:7:rwX", "--", "/opt/it's here"}, true};
    EXPECT_EQ(app::install_access_fix_text(fix), "setfacl -P -R -m u:7:rwX,d:u:7:rwX -- '/opt/it'\\''s here'");
}

TEST(InstallAccessRepair, OnlyAPageWindowMayAskForTheFix) {
    EXPECT_EQ(error_of([] { app::install_access_fix(ipc::Window{""}); }),
              "invalid args `window` for command `install_access_fix`: current webview is not a WebviewWindow");
}
