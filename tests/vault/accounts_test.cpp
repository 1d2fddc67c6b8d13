/*
 * Runs the account commands end to end: creating, unlocking, verifying, locking, reporting status
 * and changing the password. Three pieces of state are followed through each case: the account
 * file with the wrapped key, the vault slot with the open key, and the optional key copy in the
 * credential store. Most cases set up one combination of these, run a command, then check the
 * others, because a failed command must leave them as they were. The last fixture adds the bridge,
 * whose connections an unlock may close before it even looks at the password.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/mcp_gate.hpp"
#include "core/base64.hpp"
#include "vault/account_file.hpp"
#include "vault/accounts.hpp"
#include "vault/bip39.hpp"
#include "vault/credential_copy.hpp"
#include "vault/crypto.hpp"
#include "vault_support.hpp"
#include "support/error_of.hpp"
#include "support/scoped_env.hpp"

using namespace ovik;
using namespace ovik::vault;

namespace {

using test::error_of;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

class Accounts : public test::VaultFixture {
protected:
    // An account made with the password "pw" (the vault then holds its key), locked again.
    Key make_account(bool remember = false, const std::string& user = "ann") {
        // Fails if a readable account file is already there, so remove that file before calling
        // this a second time. The key has to be read before the wipe, since a locked vault refuses
        // to give it out.
        vault_init(vault, credentials, account, keychain, user, "pw", remember);
        Key key = vault.key();
        vault.take_and_wipe();
        return key;
    }
    bool has_copy() { return keychain_load(credentials, keychain).has_value(); }
    // Changes only the flag in the file. The key copy is left alone, which lets a test combine a
    // flag and a copy freely.
    void set_biometric(bool on) {
        auto f = *account_file_read(account);
        f.biometric = on;
        account_file_write(account, f);
    }
};

TEST_F(Accounts, InitWritesTheCompactAccountFileAndUnlocks) {
    const RecoveryInfo info = vault_init(vault, credentials, account, keychain, "ann", "pw", false);
    ASSERT_TRUE(vault.holds_key());
    const std::string raw = test::read_file(account);
    const auto file = account_file_parse(raw);
    ASSERT_TRUE(file);
    EXPECT_EQ(raw, account_file_compact(*file));  // compact form, keys in the record's order
    EXPECT_EQ(raw.find(R"({"version":1,"username":"ann","kdf":"argon2id","m_cost":19456,"t_cost":2,"p_cost":1,"salt_b64":")"), 0u);
    // Padded base64 gives 4 characters for every 3 bytes begun: a 16-byte salt makes 6 groups, so
    // 24 characters. By the same count, 88 characters hold 64 to 66 bytes, more than the bare
    // 32-byte key.
    EXPECT_EQ(file->salt_b64.size(), 24u);
    EXPECT_EQ(file->wrapped_dek_b64.size(), 88u);
    EXPECT_FALSE(file->ovik_wrapped_dek_b64);
    EXPECT_FALSE(file->biometric);
    EXPECT_EQ(test::mode_of(account), 0600u);
    // The recovery phrase encodes the vault key itself and not the password, so it stays valid
    // when the password changes.
    EXPECT_EQ(info.mnemonic, bip39_encode(vault.key()));
    EXPECT_FALSE(has_copy());
}

TEST_F(Accounts, InitRefusesAReadableFileAndReplacesADamagedOne) {
    make_account();
    EXPECT_EQ(error_of([&] { vault_init(vault, credentials, account, keychain, "bob", "x", false); }),
              "a vault already exists on this device");
    EXPECT_FALSE(vault.holds_key());
    // A file that does not parse counts as no account, so init replaces it and does not report an
    // existing vault.
    test::put_file(account, "{not json");
    vault_init(vault, credentials, account, keychain, "bob", "x", false);
    EXPECT_EQ(account_file_read(account)->username, "bob");
}

// A relative account path would resolve against the folder the program started in: it names
// no account, and nothing is written there (the old key copy stays too).
TEST_F(Accounts, ARelativeAccountPathNamesNoFile) {
    make_account();
    keychain_store(credentials, keychain, test::key_of(9));
    // Inside this folder the relative name does lead to the real account file. The failures below
    // therefore come from the form of the path and not from a missing file.
    test::ScopedCwd cwd(std::filesystem::path(account).parent_path());
    const std::string rel = std::filesystem::path(account).filename().string();
    EXPECT_EQ(error_of([&] { vault_unlock_password(vault, credentials, rel, keychain, "pw", false); }), kNoLocalAccount);
    EXPECT_FALSE(vault_status(credentials, rel, keychain).has_account);
    EXPECT_EQ(error_of([&] { vault_init(vault, credentials, "new-account.json", keychain, "bob", "x", false); }),
              "not an absolute path");
    EXPECT_EQ(error_of([&] { account_file_write("new-account.json", *account_file_read(account)); }), "not an absolute path");
    EXPECT_FALSE(test::exists("new-account.json"));
    EXPECT_TRUE(has_copy());
}

// The page names the account file: a path under another name is never written, so no other
// file is replaced by an account, and the old key copy stays.
TEST_F(Accounts, OnlyAnAccountFilesNameIsWritten) {
    keychain_store(credentials, keychain, test::key_of(9));
    const std::string folder = std::filesystem::path(account).parent_path().string();
    // A suffix needs at least one character after the dash, a colon in it is refused, and the
    // extension must be .json.
    const struct {
        std::string name;
        bool accepted;
    } cases[] = {
        {"ovik-account.json", true},   {"ovik-account-a1.json", true}, {".bashrc", false},
        {"ovik-account-.json", false}, {"ovik-account.txt", false},    {"ovik-account-a:b.json", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(account_file_name(folder + "/" + c.name), c.accepted) << c.name;
        if (c.accepted) continue;
        const std::string path = folder + "/" + c.name;
        // Known content in the refused file shows afterwards that neither init nor the direct
        // write touched it.
        test::put_file(path, "theirs");
        EXPECT_EQ(error_of([&] { vault_init(vault, credentials, path, keychain, "bob", "x", false); }), kNotAnAccountFile);
        EXPECT_EQ(error_of([&] { account_file_write(path, AccountFile{}); }), kNotAnAccountFile);
        EXPECT_EQ(test::read_file(path), "theirs") << c.name;
    }
    EXPECT_TRUE(has_copy());
}

TEST_F(Accounts, InitDropsAnOldCopyAndStoresANewOneOnlyWithRemember) {
    // A copy left from an earlier account holds a different key. Were it kept, a later silent
    // unlock would install a key that does not fit the new account.
    keychain_store(credentials, keychain, test::key_of(9));
    vault_init(vault, credentials, account, keychain, "ann", "pw", false);
    EXPECT_FALSE(has_copy());

    // Init refuses while a readable account exists, so the file has to go before the second run.
    std::filesystem::remove(account);
    keychain_store(credentials, keychain, test::key_of(9));
    vault_init(vault, credentials, account, keychain, "ann", "pw", true);
    EXPECT_EQ(keychain_load(credentials, keychain), vault.key());
}

TEST_F(Accounts, InitFailsWithTheStoresTextWhenTheCopyCannotBeRead) {
    // The store's failure must surface before anything is created; otherwise an account would
    // exist although the command reported an error.
    credentials.use(std::make_shared<test::RefusingStore>());
    EXPECT_EQ(error_of([&] { vault_init(vault, credentials, account, keychain, "ann", "pw", false); }),
              "store is offline");
    EXPECT_FALSE(test::exists(account));
    EXPECT_FALSE(vault.holds_key());
}

TEST_F(Accounts, WrongPasswordLeavesTheSlotAndTheRightOneUnlocks) {
    const Key key = make_account();
    EXPECT_EQ(error_of([&] { vault_unlock_password(vault, credentials, account, keychain, "nope", false); }),
              "incorrect password");
    EXPECT_FALSE(vault.holds_key());

    // A key that is not the account's makes two things visible: a failed unlock keeps what was in
    // the slot, and a successful one replaces it.
    vault.install(test::key_of(1));
    EXPECT_EQ(error_of([&] { vault_unlock_password(vault, credentials, account, keychain, "nope", false); }),
              "incorrect password");
    EXPECT_EQ(vault.key(), test::key_of(1));

    vault_unlock_password(vault, credentials, account, keychain, "pw", false);
    EXPECT_EQ(vault.key(), key);
}

TEST_F(Accounts, UnlockFailuresOfTheFile) {
    EXPECT_EQ(error_of([&] { vault_unlock_password(vault, credentials, account, keychain, "pw", false); }),
              kNoLocalAccount);
    make_account();
    auto f = *account_file_read(account);
    // The dot has character code 46 and sits at index 2 counted from zero, which gives the two
    // numbers in the message.
    f.salt_b64 = "AA.A";
    account_file_write(account, f);
    EXPECT_EQ(error_of([&] { vault_unlock_password(vault, credentials, account, keychain, "pw", false); }),
              "Invalid symbol 46, offset 2.");
    // The salt must decode again, or its error would hide the next one. Argon2 needs at least 8
    // memory blocks per lane: 2 lanes need 16, and 8 is too few.
    f.salt_b64 = core::base64_encode(std::vector<std::uint8_t>(16, 1));
    f.m_cost = 8;
    f.p_cost = 2;
    account_file_write(account, f);
    EXPECT_EQ(error_of([&] { vault_unlock_password(vault, credentials, account, keychain, "pw", false); }),
              "bad kdf params: memory cost is too small");
    EXPECT_FALSE(vault.holds_key());
}

TEST_F(Accounts, UnlockKeepsOrDropsTheCopyByRememberAndBiometric) {
    const Key key = make_account(true);
    // The copy survives if either remember or biometric is set and goes only when both are off.
    const struct {
        bool remember, biometric, copy_after;
    } cases[] = {{false, false, false}, {false, true, true}, {true, false, true}, {true, true, true}};
    for (const auto& c : cases) {
        keychain_store(credentials, keychain, test::key_of(3));  // stale: a kept copy is refreshed
        set_biometric(c.biometric);
        vault_unlock_password(vault, credentials, account, keychain, "pw", c.remember);
        EXPECT_EQ(has_copy(), c.copy_after) << c.remember << c.biometric;
        if (c.copy_after) {
            EXPECT_EQ(keychain_load(credentials, keychain), key);
        }
    }
}

TEST_F(Accounts, CommandLineUnlockTakesThePasswordOnce) {
    const Key key = make_account();
    // No password is an ordinary "not unlocked" answer, while a wrong password is an error.
    EXPECT_FALSE(cli_unlock(vault, account, std::nullopt));
    EXPECT_FALSE(vault.holds_key());
    EXPECT_EQ(error_of([&] { cli_unlock(vault, account, bytes_of("nope")); }), "incorrect password");
    // This key differs from the account's, so both a refresh and a removal of the copy would show
    // below.
    keychain_store(credentials, keychain, test::key_of(5));
    EXPECT_TRUE(cli_unlock(vault, account, bytes_of("pw")));
    EXPECT_EQ(vault.key(), key);
    EXPECT_EQ(keychain_load(credentials, keychain), test::key_of(5));  // the credential store is not touched
}

TEST_F(Accounts, VerifyAnswersWithoutUnlocking) {
    make_account();
    // A wrong password is an answer here and does not throw; a missing account still does.
    EXPECT_FALSE(vault_verify_password(account, "nope"));
    EXPECT_TRUE(vault_verify_password(account, "pw"));
    EXPECT_FALSE(vault.holds_key());
    EXPECT_EQ(error_of([&] { vault_verify_password(dir / "none.json", "pw"); }), kNoLocalAccount);
}

// A wrap that opens to something other than a key: the check and the unlock agree.
TEST_F(Accounts, VerifyAndUnlockApplyTheSameKeyLength) {
    make_account();
    auto f = *account_file_read(account);
    const auto salt = core::base64_decode(f.salt_b64);
    for (const std::size_t size : {std::size_t{31}, std::size_t{33}, std::size_t{0}}) {
        // Derives the wrapping key from the file's own salt and costs, just as an unlock would.
        // The wrap therefore opens properly and only the length of its content is wrong. 31 and 33
        // lie on either side of the valid 32, and 0 is the empty content.
        Key kek = core::password_key_derive(core::as_bytes("pw"), *salt, f.m_cost, f.t_cost, f.p_cost);
        f.wrapped_dek_b64 = core::base64_encode(core::seal_blob(kek, std::vector<std::uint8_t>(size, 7)));
        core::wipe(kek);
        account_file_write(account, f);
        // For the same defect the check answers false and the unlock throws, but neither accepts
        // the key.
        EXPECT_FALSE(vault_verify_password(account, "pw")) << size;
        EXPECT_EQ(error_of([&] { vault_unlock_password(vault, credentials, account, keychain, "pw", false); }),
                  "bad DEK length") << size;
    }
}

TEST_F(Accounts, LockEmptiesTheSlot) {
    make_account();
    vault_unlock_password(vault, credentials, account, keychain, "pw", false);
    vault_lock(vault, credentials, account, keychain, false);
    EXPECT_FALSE(vault.holds_key());
    EXPECT_FALSE(vault_is_unlocked(vault));
    EXPECT_EQ(error_of([&] { vault.key(); }), "vault is locked");
}

TEST_F(Accounts, LockWithForgetKeepsOnlyTheBiometricCopy) {
    // A copy is dropped only if forget is asked for and no biometric unlock still needs it.
    // Without an account file there is no such flag, so forget drops the copy.
    const struct {
        const char* what;
        bool forget;
        int biometric;  // -1: no account file
        bool copy_after;
    } cases[] = {
        {"no forget", false, 0, true},
        {"forget, biometric off", true, 0, false},
        {"forget, biometric on", true, 1, true},
        {"forget, no account file", true, -1, false},
    };
    make_account();
    for (const auto& c : cases) {
        keychain_store(credentials, keychain, test::key_of(1));
        if (c.biometric >= 0) {
            // The row without a file has to stay last. A later row would create the account again
            // here, and init would drop the copy stored just above.
            if (!test::exists(account)) make_account();
            set_biometric(c.biometric == 1);
        } else {
            std::filesystem::remove(account);
        }
        vault.install(test::key_of(1));
        vault_lock(vault, credentials, account, keychain, c.forget);
        EXPECT_FALSE(vault.holds_key()) << c.what;
        EXPECT_EQ(has_copy(), c.copy_after) << c.what;
    }
}

TEST_F(Accounts, StatusFollowsTheFileAndTheCopy) {
    // With neither file nor copy, status still answers and does not throw.
    VaultStatus s = vault_status(credentials, account, keychain);
    EXPECT_FALSE(s.has_account || s.has_keychain || s.has_ovik_recovery || s.biometric);
    EXPECT_FALSE(s.username);
    // The missing name is written as a null value and not left out, so readers of the reply find
    // the key in both cases.
    const nlohmann::json j = nlohmann::ordered_json(s);
    EXPECT_TRUE(j["username"].is_null());

    keychain_store(credentials, keychain, test::key_of(1));
    EXPECT_TRUE(vault_status(credentials, account, keychain).has_keychain);  // from the store alone

    make_account(false, "zoë");
    auto f = *account_file_read(account);
    // The presence of this field alone sets the recovery flag; the text is not a usable wrap.
    f.ovik_wrapped_dek_b64 = "w";
    f.biometric = true;
    account_file_write(account, f);
    s = vault_status(credentials, account, keychain);
    EXPECT_TRUE(s.has_account && s.has_ovik_recovery && s.biometric);
    EXPECT_EQ(s.username, "zoë");

    // Status hides the decoding failure, whereas loading such a copy throws.
    store->set(keychain_service(), keychain, "not base64!");  // a damaged copy counts as none
    EXPECT_FALSE(vault_status(credentials, account, keychain).has_keychain);
}

TEST_F(Accounts, IsUnlockedFollowsTheSlot) {
    EXPECT_FALSE(vault_is_unlocked(vault));
    vault_init(vault, credentials, account, keychain, "ann", "pw", false);
    EXPECT_TRUE(vault_is_unlocked(vault));
}

TEST_F(Accounts, PasswordChangeKeepsTheKeyAndTheCarriedFields) {
    // The new file wraps the key held in the slot, so a locked vault has nothing to wrap.
    EXPECT_EQ(error_of([&] { account_set_password(vault, credentials, account, keychain, "ann", "new", false); }),
              "vault is locked");
    const Key key = make_account();
    auto f = *account_file_read(account);
    // Arbitrary values in the fields that a password change has to carry over untouched.
    f.ovik_salt_b64 = "s";
    f.ovik_wrapped_dek_b64 = "w";
    f.ovik_m_cost = 8;
    f.biometric = true;
    account_file_write(account, f);

    vault.install(key);
    account_set_password(vault, credentials, account, keychain, "anna", "new", false);
    const auto after = *account_file_read(account);
    EXPECT_EQ(after.username, "anna");
    // A fresh salt is drawn with every change, while the vault key inside the wrap stays the same.
    EXPECT_NE(after.salt_b64, f.salt_b64);
    EXPECT_EQ(after.ovik_salt_b64, "s");
    EXPECT_EQ(after.ovik_m_cost, 8u);
    EXPECT_TRUE(after.biometric);
    EXPECT_EQ(keychain_load(credentials, keychain), key);  // biometric keeps the copy without remember

    vault.take_and_wipe();
    EXPECT_EQ(error_of([&] { vault_unlock_password(vault, credentials, account, keychain, "pw", false); }),
              "incorrect password");
    vault_unlock_password(vault, credentials, account, keychain, "new", false);
    EXPECT_EQ(vault.key(), key);
}

TEST_F(Accounts, PasswordChangeAfterRecoveryCreatesTheFile) {
    // An open vault without an account file, as after a recovery. The command then writes a new
    // file around the key in the slot and needs no earlier one.
    vault.install(test::key_of(7));
    account_set_password(vault, credentials, account, keychain, "ann", "pw", false);
    vault.take_and_wipe();
    vault_unlock_password(vault, credentials, account, keychain, "pw", false);
    EXPECT_EQ(vault.key(), test::key_of(7));
    EXPECT_FALSE(has_copy());
}

// Counts in closed how often the bridge drops a connection. The bridge is reached through free
// functions, so its state outlives a single test; that is why set-up switches it on and tear-down
// off again. The environment variable is cleared so that a value inherited from the shell cannot
// reach these cases.
class Gate : public Accounts {
protected:
    int closed = 0;
    void SetUp() override {
        Accounts::SetUp();
        ::unsetenv("QEL_MCP_ANY_ACCOUNT");
        platform::bridge_set_active(true);
    }
    void TearDown() override {
        platform::bridge_set_active(false);
        Accounts::TearDown();
    }
    // The callback refers to this fixture, so the connection must be gone before the test object
    // is destroyed.
    void connect() { platform::bridge_add_connection([this] { ++closed; }); }
};

TEST_F(Gate, PasswordUnlockClosesTheBridgeUnlessTheAccountIsAdmitted) {
    make_account(false, "QWIVEX");
    connect();
    vault_unlock_password(vault, credentials, account, keychain, "pw", false);
    EXPECT_EQ(closed, 0);
    std::filesystem::remove(account);
    // The trailing space makes this a different name from the admitted one. The connection is the
    // one that survived the first unlock.
    make_account(false, "qwivex ");  // no trimming
    EXPECT_EQ(error_of([&] { vault_unlock_password(vault, credentials, account, keychain, "wrong", false); }),
              "incorrect password");
    EXPECT_EQ(closed, 1);  // the gate runs before the password is tested
    platform::bridge_block();   // the list is empty now
}

TEST_F(Gate, SilentUnlockAlwaysClosesTheBridge) {
    connect();
    // This call gets no account path, so there is no name to test for admission. The bridge closes
    // even though no copy exists and nothing is unlocked.
    EXPECT_FALSE(vault_unlock(vault, credentials, keychain));
    EXPECT_EQ(closed, 1);
}

}  // namespace
