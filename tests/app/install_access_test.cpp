// The install folder's repair: which refused folders are the system's, the fix shown and run
// (a real setfacl through the stand-in pkexec on a scratch folder, or the user's own chmod),
// and the check again afterwards.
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

// Facts read from scratch files: no mount point, no dpkg package, unless a test writes one.
struct ScratchSystem {
    test::TempFolder dir;
    app::SystemFolders where{dir / "info", dir / "mountinfo"};
    ScratchSystem() {
        std::filesystem::create_directory(where.dpkg_info);
        test::put_file(where.mountinfo.string(), "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n");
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
        {"/opt/qel/qel-vevu", "needsAdmin"},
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
    EXPECT_EQ(before.command, "setfacl -R -m u:" + uid + ":rwX,d:u:" + uid + ":rwX -- " + f.folder);

    FakePkexec pkexec("run");
    const auto after = app::install_access_fix_at(f.exe, {}, f.open(), sys.where);
    EXPECT_EQ(app::install_access_json(after).dump(), R"({"state":"ok","folder":"","account":"","command":""})");
    // The command shown is the one run.
    const auto calls = pkexec.calls();
    ASSERT_EQ(calls.size(), 1u);
    std::string run;
    for (const auto& a : calls[0]) run += (run.empty() ? "" : " ") + a;
    EXPECT_EQ(run, before.command);
    // setfacl really granted it, to what is there and to what comes later.
    EXPECT_NE(acl_of(f.folder).find("default:user:" + uid + ":rwx"), std::string::npos) << acl_of(f.folder);
    EXPECT_NE(acl_of(f.folder + "/resources/app.dat").find("user:" + uid + ":rw-"), std::string::npos);
    // A file made later inherits the grant (rwx, of which a file's mode lets rw- take effect).
    test::put_file(f.folder + "/resources/later.dat", "x");
    EXPECT_NE(acl_of(f.folder + "/resources/later.dat").find("user:" + uid + ":rwx\t#effective:rw-"), std::string::npos)
        << acl_of(f.folder + "/resources/later.dat");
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
    const app::AccessFix fix{"setfacl", {"-R", "-m", "u:7:rwX,d:u:7:rwX", "--", "/opt/it's here"}, true};
    EXPECT_EQ(app::install_access_fix_text(fix), "setfacl -R -m u:7:rwX,d:u:7:rwX -- '/opt/it'\\''s here'");
}

TEST(InstallAccessRepair, OnlyAPageWindowMayAskForTheFix) {
    EXPECT_EQ(error_of([] { app::install_access_fix(ipc::Window{""}); }),
              "invalid args `window` for command `install_access_fix`: current webview is not a WebviewWindow");
}
