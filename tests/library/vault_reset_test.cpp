// vault_reset and account_forget: which files of an account go, and what stays.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "db/connection.hpp"
#include "db/db.hpp"
#include "library/vault_reset.hpp"
#include "vault/accounts.hpp"
#include "vault/credential_copy.hpp"
#include "support/scoped_env.hpp"
#include "vault/vault_support.hpp"

using namespace ovik;
using namespace ovik::vault;

namespace {

class Reset : public test::VaultFixture {
protected:
    // The account's identity files lie in the data folder, as the page names them.
    test::ScopedEnvVar local{"LOCALAPPDATA", std::nullopt};
    test::ScopedEnvVar base{"XDG_DATA_HOME", dir.path()};
    const std::string home = dir / "vode.qel.desktop";
    const std::string account = home + "/ovik-account.json";
    const std::string root = dir / "data";
    const std::string pointer = home + "/ovik-data-dir.txt";

    void SetUp() override {
        test::VaultFixture::SetUp();
        std::filesystem::create_directories(home);
        make_account();
        keychain_store(credentials, keychain, test::key_of(1));
        test::put_file(pointer, root);
        for (const char* f : {"ovik.db", "ovik.db-wal", "ovik.db-shm", "blobs/a/b", "images/x.img", "exports/e",
                              "notes.txt", "other/keep"})
            test::put_file(root + "/" + f, "x");
    }
    void mark(const std::string& owner) { test::put_file(root + "/.qelchat-vault", owner); }
    // An account made with the password "pw" and remember on, locked again.
    void make_account() {
        vault_init(vault, credentials, account, keychain, "ann", "pw", true);
        vault.take_and_wipe();
    }
    bool has_copy() { return keychain_load(credentials, keychain).has_value(); }
    bool identity_gone() { return !test::exists(account) && !test::exists(pointer) && !has_copy(); }
};

TEST_F(Reset, MarkerOfAnotherAccountKeepsTheData) {
    mark("acct-2");
    vault.install(test::key_of(1));
    db::Db db;
    db.swap(db::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    library::vault_reset(vault, db, credentials, account, keychain, pointer, root, "acct-1");
    EXPECT_TRUE(identity_gone());
    EXPECT_FALSE(vault.holds_key());
    EXPECT_FALSE(db.is_open());
    EXPECT_TRUE(test::exists(root + "/ovik.db") && test::exists(root + "/blobs/a/b") && test::exists(root + "/.qelchat-vault"));
}

TEST_F(Reset, MatchingMarkerDeletesTheVaultFilesAndNothingElse) {
    mark("  acct-1\n");
    db::Db db;
    library::vault_reset(vault, db, credentials, account, keychain, pointer, " " + root + "//\\ ", "acct-1 ");
    EXPECT_TRUE(identity_gone());
    EXPECT_EQ(test::read_file(root + "/notes.txt"), "x");
    EXPECT_TRUE(test::exists(root + "/other/keep"));
    for (const char* f : {"ovik.db", "ovik.db-wal", "ovik.db-shm", "blobs", "images", "exports", ".qelchat-vault"})
        EXPECT_FALSE(test::exists(root + "/" + f)) << f;
}

TEST_F(Reset, RootOfSpacesAndSlashesDeletesNoData) {
    mark("acct-1");
    account_forget(credentials, account, keychain, pointer, "  //\\ ", "acct-1");
    EXPECT_TRUE(identity_gone());
    EXPECT_TRUE(test::exists(root + "/ovik.db"));
}

// Relative paths would resolve against the folder the program started in: they name nothing.
TEST_F(Reset, RelativePathsNameNoFile) {
    mark("acct-1");
    test::ScopedCwd cwd(home);
    const auto rel = [&](const std::string& p) { return std::filesystem::relative(p, home).string(); };
    account_forget(credentials, rel(account), keychain, rel(pointer), rel(root), "acct-1");
    EXPECT_TRUE(test::exists(account));
    EXPECT_TRUE(test::exists(pointer));
    EXPECT_TRUE(test::exists(root + "/ovik.db"));
    EXPECT_TRUE(test::exists(root + "/.qelchat-vault"));
}

TEST_F(Reset, ForgetLeavesTheSlot) {
    mark("acct-1");
    vault.install(test::key_of(1));
    account_forget(credentials, account, keychain, pointer, root, "acct-1");
    EXPECT_TRUE(identity_gone());
    EXPECT_FALSE(test::exists(root + "/ovik.db"));
    EXPECT_TRUE(vault.holds_key());
}

}  // namespace

namespace {

// The page names both paths: a file of another kind, or one outside the account's folders, stays.
TEST_F(Reset, OnlyTheAccountsOwnKindOfFileInItsFoldersIsDeleted) {
    mark("acct-2");
    const std::string outside = dir / "elsewhere";
    test::put_file(outside + "/ovik-account.json", test::read_file(account));
    test::put_file(outside + "/ovik-data-dir.txt", root);
    std::filesystem::create_symlink(account, home + "/account-link.json");
    const struct {
        std::string account, pointer;
    } kept[] = {
        {home + "/x-account.json", home + "/x-pointer.txt"},     // holding "x": neither an account nor a path
        {outside + "/ovik-account.json", outside + "/ovik-data-dir.txt"},  // the right kinds, elsewhere
        {home + "/account-link.json", root + "/relative.txt"},   // a link; a pointer holding no absolute path
        {home, root},                                            // folders
    };
    test::put_file(home + "/x-account.json", "x");
    test::put_file(home + "/x-pointer.txt", "x");
    test::put_file(root + "/relative.txt", "some/where");
    for (const auto& k : kept) {
        account_forget(credentials, k.account, keychain, k.pointer, root, "acct-1");
        EXPECT_TRUE(test::exists(k.account)) << k.account;
        EXPECT_TRUE(test::exists(k.pointer)) << k.pointer;
    }
    EXPECT_TRUE(std::filesystem::is_symlink(home + "/account-link.json"));
    // The real ones in the data folder and the library go.
    test::put_file(root + "/ovik-data-dir-2.txt", root);
    account_forget(credentials, account, keychain, root + "/ovik-data-dir-2.txt", root, "acct-1");
    EXPECT_FALSE(test::exists(account));
    EXPECT_FALSE(test::exists(root + "/ovik-data-dir-2.txt"));
}

}  // namespace
