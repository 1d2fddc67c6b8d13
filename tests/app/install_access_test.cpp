// The install folder's repair: which refused folders are the system's, the fix shown and run
// (a real setfacl through the stand-in pkexec on a scratch folder, or the user's own chmod),
// what root refuses when the folder was swapped during the prompt, and the check again
// afterwards.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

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

// The output of getfacl for `path`, numeric, without its heading.
std::string acl_of(const std::string& path) {
    std::string out;
    FILE* p = ::popen(("getfacl -n --omit-header -- '" + path + "' 2>&1").c_str(), "r");
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
}

bool has_access_list(const std::string& path) { return ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0; }

// A program folder owned by another account (CI runs as root, which may give it away), whose
// write tests are refused until it carries an access list.
struct ForeignFolder {
    test::TempFolder tmp;
    std::string folder = tmp / "opt-qel";
    std::string exe = folder + "/qel-vevu";
    ForeignFolder() {
        std::filesystem::create_directories(folder + "/resources");
        test::put_file(exe, "x");
        test::put_file(folder + "/resources/app.dat", "x");
        EXPECT_EQ(::chown(folder.c_str(), 12345, 12345), 0);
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

TEST(InstallAccessRepair, AForeignFolderIsGrantedToTheUserThroughOnePrompt) {
    ScratchSystem sys;
    ForeignFolder f;
    const std::string uid = std::to_string(::geteuid());
    const auto before = app::install_access_check(f.exe, f.open(), sys.where);
    EXPECT_EQ(before.state, "needsAdmin");
    EXPECT_EQ(before.folder, f.folder);
    EXPECT_EQ(before.account, ::getpwuid(::geteuid())->pw_name);
    const std::string entries = "u:" + uid + ":rwX,d:u:" + uid + ":rwX";
    EXPECT_EQ(before.command, "setfacl -P -R -m " + entries + " -- " + f.folder);

    // Programs named on this PATH are never the ones root runs.
    test::MarkerPath path({"sh", "setfacl", "stat"});
    FakePkexec pkexec("run");
    const auto after = app::install_access_fix_at(f.exe, {}, f.open(), sys.where);
    EXPECT_EQ(app::install_access_json(after).dump(), R"({"state":"ok","folder":"","account":"","command":""})");
    EXPECT_EQ(path.ran(), "");
    // One prompt, for a root script given the folder as checked and the entries shown; every
    // program in it by its full path.
    const auto calls = pkexec.calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 10u);
    struct stat st{};
    ASSERT_EQ(::stat(f.folder.c_str(), &st), 0);
    const std::vector<std::string> want{test::kPkexecOption,
                                        platform::system_program("sh"),
                                        "-c",
                                        calls[0][3],
                                        "sh",
                                        f.folder,
                                        std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino),
                                        platform::system_program("stat"),
                                        platform::system_program("setfacl"),
                                        entries};
    EXPECT_EQ(calls[0], want);
    for (const std::size_t program : {1u, 7u, 8u}) EXPECT_EQ(calls[0][program].front(), '/') << calls[0][program];
    // setfacl really granted it, to what is there and to what comes later.
    EXPECT_NE(acl_of(f.folder).find("default:user:" + uid + ":rwx"), std::string::npos) << acl_of(f.folder);
    EXPECT_NE(acl_of(f.folder + "/resources/app.dat").find("user:" + uid + ":rw-"), std::string::npos);
    // A file made later inherits the grant (rwx, of which a file's mode lets rw- take effect).
    test::put_file(f.folder + "/resources/later.dat", "x");
    EXPECT_NE(acl_of(f.folder + "/resources/later.dat").find("user:" + uid + ":rwx\t#effective:rw-"), std::string::npos)
        << acl_of(f.folder + "/resources/later.dat");
}

// What another process of the user's can do while the prompt waits, and a folder of the user's
// own that holds another account's file: root changes only the folder checked, never through a
// link, and only the prompt's road can fix a file the user's chmod cannot.
TEST(InstallAccessRepair, TheFixThroughThePromptChangesOnlyTheFolderChecked) {
    struct Case {
        const char* name;
        bool own_folder;  // the folder is the user's, a file in it another account's
        const char* during_prompt;  // run by the stand-in prompt before the program; {f} the folder, {v} another folder
        std::string answer;  // the state afterwards, or the failure
        bool folder_granted;
    };
    const Case cases[] = {
        {"a link to another folder swapped in", false, "mv '{f}' '{f}.aside' && ln -s '{v}' '{f}'", app::kFolderChangedText,
         false},
        {"another folder moved in", false, "mv '{f}' '{f}.aside' && mv '{v}' '{f}'", app::kFolderChangedText, false},
        {"a file of another account's in the user's own folder", true, "", "ok", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchSystem sys;
        ForeignFolder f;
        const std::string other = f.tmp / "other";  // standing for /etc
        std::filesystem::create_directory(other);
        if (c.own_folder) {
            ASSERT_EQ(::chown(f.folder.c_str(), ::geteuid(), ::getegid()), 0);
            ASSERT_EQ(::chown(f.exe.c_str(), ::geteuid(), ::getegid()), 0);
            ASSERT_EQ(::chown((f.folder + "/resources/app.dat").c_str(), 12345, 12345), 0);
        }
        std::string during = c.during_prompt;
        for (std::size_t at; (at = during.find("{f}")) != std::string::npos;) during.replace(at, 3, f.folder);
        for (std::size_t at; (at = during.find("{v}")) != std::string::npos;) during.replace(at, 3, other);
        const auto before = app::install_access_check(f.exe, f.open(), sys.where);
        EXPECT_EQ(before.state, "needsAdmin");
        EXPECT_TRUE(before.command.starts_with("setfacl -P -R ")) << before.command;

        FakePkexec pkexec("run", during.empty() ? std::nullopt : std::optional(during));
        std::string answer;
        try {
            answer = app::install_access_fix_at(f.exe, {}, f.open(), sys.where).state;
        } catch (const std::exception& e) {
            answer = e.what();
        }
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(pkexec.calls().size(), 1u);
        const std::string folder_now = c.during_prompt[0] ? f.folder + ".aside" : f.folder;
        EXPECT_EQ(has_access_list(folder_now), c.folder_granted);
        // The other folder, wherever it now is, never.
        EXPECT_FALSE(has_access_list(std::filesystem::exists(other) ? other : f.folder));
    }
}

TEST(InstallAccessRepair, ARefusedOrFailedFixChangesNothing) {
    const struct {
        const char* pkexec;
        std::string failure;
    } cases[] = {{"126", "cancelled"}, {"5", "setfacl exited with code 5"}, {"127", platform::kElevationRefusedText}};
    for (const auto& c : cases) {
        ScratchSystem sys;
        ForeignFolder f;
        FakePkexec pkexec(c.pkexec);
        EXPECT_EQ(error_of([&] { app::install_access_fix_at(f.exe, {}, f.open(), sys.where); }), c.failure);
        EXPECT_FALSE(has_access_list(f.folder)) << c.pkexec;
        EXPECT_EQ(app::install_access_check(f.exe, f.open(), sys.where).state, "needsAdmin");
    }
}

TEST(InstallAccessRepair, OkAndProtectedFoldersRunNothing) {
    ScratchSystem sys;
    FakePkexec pkexec("0");
    test::TempFolder tmp;
    const std::string exe = tmp / "qel-vevu";
    test::put_file(exe, "x");
    EXPECT_EQ(app::install_access_fix_at(exe, {}, {}, sys.where).state, "ok");
    EXPECT_EQ(app::install_access_fix_at("/usr/lib/qel/qel-vevu", {}, refuse_all, sys.where).state, "protected");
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
    EXPECT_EQ(app::install_access_fix_at(exe, {}, open, sys.where).state, "ok");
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
