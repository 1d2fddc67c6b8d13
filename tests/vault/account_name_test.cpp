/*
 * Exercises renaming an account and moving a former installation's data over to the current
 * identifier. Both work on real files in a temporary folder, so the checks compare raw bytes and
 * permission bits. The migration cases share one fixture whose paths mimic the local data folder
 * and the documents folder. Each fills in the former state, runs the migration and looks at what
 * appeared under the current one. Several cases put different content on the two sides, so an
 * unwanted overwrite shows.
 */
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "vault/account_file.hpp"
#include "vault/account_name.hpp"
#include "vault/credential_copy.hpp"
#include "vault_support.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using namespace ovik::vault;

namespace {

using test::error_of;

// Starts with "remember", a key the account record has no place for, so a parse and rewrite loses
// it while a plain file copy keeps it.
const std::string kAccountJson =
    R"({"remember":true,"version":1,"username":"ann","kdf":"argon2id","m_cost":19456,"t_cost":2,"p_cost":1,"salt_b64":"s","wrapped_dek_b64":"w","biometric":true})";

TEST(AccountName, RenameWritesThePrettyLayoutAndDropsUnknownKeys) {
    test::TempDir dir;
    const std::string path = dir / "ovik-account.json";
    EXPECT_EQ(error_of([&] { account_set_username(path, "x"); }), "no account file");
    test::put_file(path, "{broken");
    EXPECT_EQ(error_of([&] { account_set_username(path, "x"); }), "no account file");
    EXPECT_EQ(test::read_file(path), "{broken");

    test::put_file(path, kAccountJson);
    // An empty name is accepted and stored; the other parsed fields must come through unchanged.
    account_set_username(path, "");
    const std::string raw = test::read_file(path);
    auto expected = *account_file_parse(kAccountJson);
    expected.username = "";
    EXPECT_EQ(raw, account_file_pretty(expected));
    EXPECT_EQ(raw.find("remember"), std::string::npos);
    // The prefix is 2 characters for the brace and newline, 16 for the version line with its
    // newline and 17 for the username line: 35 in all.
    EXPECT_EQ(raw.substr(0, 35), "{\n  \"version\": 1,\n  \"username\": \"\",");
    EXPECT_EQ(test::mode_of(path), 0600u);
}

class Migration : public test::VaultFixture {
protected:
    const std::string base = dir / "local";
    const std::string current = base + "/vode.qel.desktop";
    const std::string former = base + "/" + kLegacyAppIdentifier;
    const std::string docs = dir / "Documents";

    void migrate() { migrate_legacy_identity(credentials, current, docs); }
};

TEST_F(Migration, FreshInstallationWritesNothing) {
    migrate();
    EXPECT_FALSE(test::exists(current));
    EXPECT_FALSE(store->get(keychain_service(), "dek-v1"));
}

TEST_F(Migration, CopiesTheFormerAccountAndPointsAtTheFormerLibrary) {
    test::put_file(former + "/ovik-account.json", kAccountJson);
    // This library file in the former documents folder is what makes the migration write a
    // pointer.
    test::put_file(docs + "/ovik-chat/ovik.db", "db");
    migrate();
    EXPECT_EQ(test::read_file(current + "/ovik-account.json"), kAccountJson);
    EXPECT_EQ(test::mode_of(current + "/ovik-account.json"), 0600u);
    EXPECT_EQ(test::mode_of(current), 0700u);
    EXPECT_EQ(test::read_file(current + "/ovik-data-dir.txt"), docs + "/ovik-chat");
    EXPECT_TRUE(test::exists(former + "/ovik-account.json"));

    // A second run changes nothing.
    test::put_file(current + "/ovik-data-dir.txt", "mine");
    migrate();
    EXPECT_EQ(test::read_file(current + "/ovik-data-dir.txt"), "mine");
}

TEST_F(Migration, CopiesTheFormerPointerWithTheAccount) {
    test::put_file(former + "/ovik-account.json", kAccountJson);
    test::put_file(former + "/ovik-data-dir.txt", "/somewhere");
    test::put_file(docs + "/ovik-chat/ovik.db", "db");
    migrate();
    // The copied pointer wins over the library found in the documents folder, which would have
    // given docs + "/ovik-chat".
    EXPECT_EQ(test::read_file(current + "/ovik-data-dir.txt"), "/somewhere");
}

TEST_F(Migration, CurrentAccountIsLeftAlone) {
    // The text is no valid account, yet it stays: a file being there is enough to hold back both
    // the account and the pointer.
    test::put_file(current + "/ovik-account.json", "current");
    test::put_file(former + "/ovik-account.json", kAccountJson);
    test::put_file(former + "/ovik-data-dir.txt", "/former");
    migrate();
    EXPECT_EQ(test::read_file(current + "/ovik-account.json"), "current");
    EXPECT_FALSE(test::exists(current + "/ovik-data-dir.txt"));
}

TEST_F(Migration, NoPointerWhenALibraryLiesInTheCurrentFolder) {
    test::put_file(docs + "/ovik-chat/ovik.db", "db");
    test::put_file(docs + "/qel-chat/ovik.db", "db");
    migrate();
    EXPECT_FALSE(test::exists(current + "/ovik-data-dir.txt"));
}

TEST_F(Migration, CredentialCopy) {
    store->set(kLegacyAppIdentifier, "dek-v1", "former-secret");
    migrate();
    EXPECT_EQ(store->get(keychain_service(), "dek-v1"), "former-secret");
    EXPECT_EQ(store->get(kLegacyAppIdentifier, "dek-v1"), "former-secret");

    store->set(keychain_service(), "dek-v1", "current-secret");
    // Both entries now differ from the first copy, so a second copy would show as "changed".
    store->set(kLegacyAppIdentifier, "dek-v1", "changed");
    migrate();
    EXPECT_EQ(store->get(keychain_service(), "dek-v1"), "current-secret");
}

TEST_F(Migration, UncreatableLocalFolderEndsTheCommand) {
    // A regular file where the parent folder belongs makes creating the folder fail; the library
    // below gives the migration a pointer to write there.
    test::put_file(base, "a file, not a folder");
    test::put_file(docs + "/ovik-chat/ovik.db", "db");
    const std::string text = error_of([&] { migrate(); });
    EXPECT_NE(text.find("(os error "), std::string::npos) << text;
}

}  // namespace
