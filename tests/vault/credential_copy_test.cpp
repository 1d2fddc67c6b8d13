/*
 * Tests the copy of the vault key in the credential store and what releases it: silent unlock, the
 * remember switch and the biometric prompt. The first cases use a file-backed store and also write
 * damaged entries into it directly. The prompt cases need no account; a scripted verifier supplies
 * the answers and can hold a prompt open while a second one is tried. The final case repeats the
 * cycle of init, lock and silent unlock against the session's Secret Service and is skipped where
 * none is usable.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "core/base64.hpp"
#include "core/random.hpp"
#include "platform/biometric.hpp"
#include "platform/secret_service_store.hpp"
#include "vault/account_file.hpp"
#include "vault/accounts.hpp"
#include "vault/credential_copy.hpp"
#include "vault_support.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using namespace ovik::vault;

namespace {

using test::error_of;

class CredentialCopy : public test::VaultFixture {
protected:
    // Leaves a locked vault and no key copy. The flag is written straight to the file, so an
    // account can be marked biometric although nothing has been stored for it.
    void make_account(bool biometric = false) {
        vault_init(vault, credentials, account, keychain, "ann", "pw", false);
        vault.take_and_wipe();
        auto f = *account_file_read(account);
        f.biometric = biometric;
        account_file_write(account, f);
    }
    bool has_copy() { return keychain_load(credentials, keychain).has_value(); }
};

TEST_F(CredentialCopy, EntryIsTheKeyInBase64UnderTheAppIdentifier) {
    // An empty entry name falls back to "dek-v1", as the direct read from the store shows.
    keychain_store(credentials, "", test::key_of(4));
    EXPECT_EQ(store->get("vode.qel.desktop", "dek-v1"), core::base64_encode(test::key_of(4)));
    EXPECT_EQ(keychain_load(credentials, ""), test::key_of(4));
    keychain_delete(credentials, "");
    EXPECT_FALSE(keychain_load(credentials, ""));
    keychain_delete(credentials, "");  // a missing entry is no failure
}

TEST_F(CredentialCopy, DamagedEntriesFailTheLoad) {
    // Written past keychain_store, which takes only whole keys. The first text is not base64; the
    // second decodes well but holds 31 bytes and not 32.
    store->set(keychain_service(), keychain, "AA.A");
    EXPECT_EQ(error_of([&] { keychain_load(credentials, keychain); }), "Invalid symbol 46, offset 2.");
    EXPECT_EQ(error_of([&] { vault_unlock(vault, credentials, keychain); }), "Invalid symbol 46, offset 2.");
    store->set(keychain_service(), keychain, core::base64_encode(std::vector<std::uint8_t>(31, 1)));
    EXPECT_EQ(error_of([&] { vault_unlock(vault, credentials, keychain); }), "bad DEK length");
    EXPECT_FALSE(vault.holds_key());
}

TEST_F(CredentialCopy, SilentUnlockThroughTheFileStandIn) {
    // No stored copy is a plain "no", unlike a damaged one, which throws.
    EXPECT_FALSE(vault_unlock(vault, credentials, keychain));
    EXPECT_FALSE(vault.holds_key());
    make_account(true);  // the back end does not enforce the prompt
    // Unlocking by password with remember set creates the copy that the silent unlock further down
    // depends on.
    vault_unlock_password(vault, credentials, account, keychain, "pw", true);
    const Key key = vault.key();
    vault_lock(vault, credentials, account, keychain, false);
    EXPECT_TRUE(vault_unlock(vault, credentials, keychain));
    EXPECT_EQ(vault.key(), key);

    // The stand-in keeps its files private and never holds the key in the clear.
    const auto entries = store->folder() / platform::FileCredentialStore::kEntriesName;
    EXPECT_EQ(test::mode_of(store->folder()), 0700u);
    EXPECT_EQ(test::mode_of(entries), 0600u);
    EXPECT_EQ(test::mode_of(store->folder() / platform::FileCredentialStore::kKeyName), 0600u);
    // Searches for the base64 form because that is the text handed to the store.
    EXPECT_EQ(test::read_file(entries).find(core::base64_encode(key)), std::string::npos);
}

TEST_F(CredentialCopy, RememberSwitch) {
    // The account is looked for before the vault is asked for its key, so with both missing this
    // is the error reported.
    EXPECT_EQ(error_of([&] { account_set_remember(vault, credentials, account, keychain, true); }), kNoLocalAccount);
    make_account(false);
    EXPECT_EQ(error_of([&] { account_set_remember(vault, credentials, account, keychain, true); }), "vault is locked");
    EXPECT_FALSE(has_copy());

    vault.install(test::key_of(2));
    account_set_remember(vault, credentials, account, keychain, true);
    EXPECT_EQ(keychain_load(credentials, keychain), test::key_of(2));
    account_set_remember(vault, credentials, account, keychain, false);
    EXPECT_FALSE(has_copy());

    keychain_store(credentials, keychain, test::key_of(2));
    auto f = *account_file_read(account);
    f.biometric = true;
    account_file_write(account, f);
    // Compared byte for byte: switching remember off leaves the account file as it is and, with
    // biometric on, the copy too.
    const std::string before = test::read_file(account);
    account_set_remember(vault, credentials, account, keychain, false);
    EXPECT_TRUE(has_copy());  // the biometric unlock releases it
    EXPECT_EQ(test::read_file(account), before);
}

TEST_F(CredentialCopy, BiometricSwitch) {
    EXPECT_EQ(error_of([&] { account_set_biometric(vault, credentials, account, keychain, true); }), kNoLocalAccount);
    make_account(false);
    const std::string before = test::read_file(account);
    // A locked vault has no key to copy. The flag must then stay off, or the account would promise
    // an unlock with nothing behind it.
    EXPECT_EQ(error_of([&] { account_set_biometric(vault, credentials, account, keychain, true); }), "vault is locked");
    EXPECT_EQ(test::read_file(account), before);

    vault.install(test::key_of(2));
    account_set_biometric(vault, credentials, account, keychain, true);
    EXPECT_TRUE(account_file_read(account)->biometric);
    EXPECT_EQ(keychain_load(credentials, keychain), test::key_of(2));

    account_set_biometric(vault, credentials, account, keychain, false);
    const std::string raw = test::read_file(account);
    EXPECT_FALSE(account_file_parse(raw)->biometric);
    EXPECT_EQ(raw, account_file_compact(*account_file_parse(raw)));
    // Switching biometric off changes the file only; the copy is left in place.
    EXPECT_TRUE(has_copy());

    // If the copy cannot be stored the flag must not remain set, so the file still reads false
    // after the error.
    credentials.use(std::make_shared<test::RefusingStore>());
    EXPECT_EQ(error_of([&] { account_set_biometric(vault, credentials, account, keychain, true); }),
              "store is offline");
    EXPECT_FALSE(account_file_read(account)->biometric);
}

// A verifier whose answers a test sets, and whose prompt waits until the test lets it go.
class ScriptedVerifier : public platform::BiometricProvider {
public:
    int availability_code = 0;
    bool availability_fails = false;
    int result = platform::kBiometricVerified;
    bool hold = false;
    bool fail_prompt = false;

    int availability() override {
        if (availability_fails) throw Error("the verifier is gone");
        return availability_code;
    }
    int verify(const std::string& window, const std::string& message) override {
        std::unique_lock lock(mutex_);
        last_window = window;
        last_message = message;
        showing_ = true;
        cv_.notify_all();
        // Waiting gives up the mutex, which lets wait_shown and release get in while the prompt is
        // open. With hold false it returns at once.
        cv_.wait(lock, [this] { return !hold; });
        showing_ = false;
        if (fail_prompt) throw Error("no consent broker");
        return result;
    }
    void wait_shown() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return showing_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        // Changed under the mutex; otherwise the prompt could test hold, miss the notification and
        // sleep on.
        hold = false;
        cv_.notify_all();
    }
    std::string last_window, last_message;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool showing_ = false;
};

class Biometric : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedVerifier> verifier = std::make_shared<ScriptedVerifier>();
    const ipc::Window main{"main"};
};

TEST_F(Biometric, DefaultProviderReportsNoDevice) {
    // The default provider also refuses to verify, so a machine without a device never passes the
    // prompt.
    platform::NoBiometricProvider none;
    EXPECT_EQ(biometric_available(none), "no fingerprint reader, camera, or PIN is set up on this PC");
    EXPECT_FALSE(biometric_authenticate(none, main, true));
}

TEST_F(Biometric, AvailabilityReplies) {
    // Codes 0 to 4 have texts of their own. Any other, such as 9 here, falls back to a general
    // text that names the number.
    const struct {
        int code;
        const char* reply;
    } cases[] = {
        {0, "available"},
        {1, "no fingerprint reader, camera, or PIN is set up on this PC"},
        {2, "Windows Hello isn't set up for your Windows account"},
        {3, "Windows Hello is disabled by a system policy"},
        {4, "the Windows Hello device is busy \xE2\x80\x94 try again in a moment"},
        {9, "Windows Hello is unavailable (code 9)"},
    };
    for (const auto& c : cases) {
        verifier->availability_code = c.code;
        EXPECT_EQ(biometric_available(*verifier), c.reply);
    }
    verifier->availability_fails = true;
    // A verifier that throws does not become a reply; its text is passed on with "error: " in
    // front.
    EXPECT_EQ(error_of([&] { biometric_available(*verifier); }), "error: the verifier is gone");
}

TEST_F(Biometric, PromptOutcomes) {
    EXPECT_TRUE(biometric_authenticate(*verifier, main, true));
    EXPECT_EQ(verifier->last_window, "main");
    EXPECT_EQ(verifier->last_message, "Verify your identity to unlock your Qel Vevu vault");
    // A cancelled prompt is an answer, false. Only a prompt that could not be shown throws.
    verifier->result = platform::kBiometricCanceled;
    EXPECT_FALSE(biometric_authenticate(*verifier, main, true));
    verifier->fail_prompt = true;
    EXPECT_EQ(error_of([&] { biometric_authenticate(*verifier, main, true); }), "couldn't show the unlock prompt: no consent broker");
    verifier->fail_prompt = false;
    // The last argument says whether the window is open. A closed window and an empty one are told
    // apart by their messages.
    EXPECT_EQ(error_of([&] { biometric_authenticate(*verifier, main, false); }), "no window handle: the window is not open");
    EXPECT_EQ(error_of([&] { biometric_authenticate(*verifier, ipc::Window{}, true); }), "current webview is not a WebviewWindow");
    verifier->result = platform::kBiometricVerified;
    EXPECT_TRUE(biometric_authenticate(*verifier, main, true));  // every failure cleared the flag
}

TEST_F(Biometric, SecondPromptWhileOneIsOpenIsRefused) {
    verifier->hold = true;
    // The async policy forces a thread of its own. A deferred call would not start until get, and
    // wait_shown would block for good.
    auto first = std::async(std::launch::async, [&] { return biometric_authenticate(*verifier, main, true); });
    // Without this wait the second call could come first and open the prompt itself, then hang on
    // hold.
    verifier->wait_shown();
    EXPECT_EQ(error_of([&] { biometric_authenticate(*verifier, main, true); }), "an unlock prompt is already open");
    // Must come before get, which otherwise waits for a prompt that nobody ends.
    verifier->release();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(biometric_authenticate(*verifier, main, true));
}

// The real Secret Service of the session bus (CI runs one under dbus-run-session).
TEST(SecretServiceCopy, SilentUnlockThroughTheSecretService) {
    // Declared first so that it is destroyed last: the selection and the store are both built on
    // it.
    core::Runtime runtime;
    platform::SelectedCredentialStore credentials(runtime);
    auto secret_service = std::make_shared<platform::SecretServiceStore>(runtime);
    const auto probe = secret_service->probe();
    if (!probe.answers || !probe.has_default)
        GTEST_SKIP() << "no Secret Service on the session bus: " << probe.reason;
    if (probe.locked) GTEST_SKIP() << "the Secret Service's default collection is locked";
    credentials.use(secret_service);
    test::TempDir dir;
    const std::string account = dir / "ovik-account.json";
    // A random name keeps the test away from real entries in the user's keyring and from runs
    // going on at the same time.
    const std::string keychain = "dek-v1-test-" + core::random_token(9);
    Vault vault;

    vault_init(vault, credentials, account, keychain, "ann", "pw", true);
    const Key key = vault.key();
    EXPECT_TRUE(vault_status(credentials, account, keychain).has_keychain);
    vault_lock(vault, credentials, account, keychain, false);
    EXPECT_TRUE(vault_unlock(vault, credentials, keychain));
    EXPECT_EQ(vault.key(), key);
    // Reads past the selection to prove that the key went to the Secret Service itself.
    EXPECT_EQ(secret_service->get(keychain_service(), keychain), core::base64_encode(key));

    vault_lock(vault, credentials, account, keychain, true);  // forget, biometric off: the entry goes
    EXPECT_FALSE(secret_service->get(keychain_service(), keychain));
    EXPECT_FALSE(vault_unlock(vault, credentials, keychain));
    // Failed expectations above do not end the test, so this still clears the entry if the lock
    // left it behind.
    keychain_delete(credentials, keychain);
}

}  // namespace
