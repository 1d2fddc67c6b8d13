#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/random.hpp"
#include "platform/credential_store_select.hpp"
#include "platform/file_credential_store.hpp"
#include "platform/paths.hpp"
#include "platform/secret_service_store.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;

namespace {

// The behaviour every store shares.
void exercise(platform::CredentialStore& store, const std::string& service) {
    EXPECT_FALSE(store.get(service, "a"));
    store.set(service, "a", "secret-1");
    store.set(service, "b", "secret-2");
    EXPECT_EQ(store.get(service, "a"), "secret-1");
    store.set(service, "a", "secret-3");  // replaces
    EXPECT_EQ(store.get(service, "a"), "secret-3");
    EXPECT_FALSE(store.get(service + ".other", "a"));
    EXPECT_TRUE(store.remove(service, "a"));
    EXPECT_FALSE(store.remove(service, "a"));
    EXPECT_FALSE(store.get(service, "a"));
    EXPECT_EQ(store.get(service, "b"), "secret-2");
    EXPECT_TRUE(store.remove(service, "b"));
}

TEST(FileCredentialStore, StoresReplacesAndRemoves) {
    test::TempDir dir;
    platform::FileCredentialStore store(dir / "nested/creds");
    exercise(store, "svc");
}

TEST(FileCredentialStore, FilesArePrivateAndHoldNoSecretInTheClear) {
    test::TempDir dir;
    const std::string folder = dir / "creds";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    platform::FileCredentialStore store(folder);
    store.set("svc", "acct", "very-secret-text");
    EXPECT_EQ(test::mode_of(folder), 0700u);  // narrowed
    const std::string entries = folder + "/" + platform::FileCredentialStore::kEntriesName;
    EXPECT_EQ(test::mode_of(entries), 0600u);
    EXPECT_EQ(test::mode_of(folder + "/" + platform::FileCredentialStore::kKeyName), 0600u);
    EXPECT_EQ(test::read_file(entries).find("very-secret"), std::string::npos);
    // A second store on the same folder (the next start) reads it back.
    EXPECT_EQ(platform::FileCredentialStore(folder).get("svc", "acct"), "very-secret-text");
}

TEST(FileCredentialStore, AnEntryMovedUnderAnotherNameDoesNotOpen) {
    test::TempDir dir;
    platform::FileCredentialStore store(dir.path());
    store.set("svc", "victim", "s1");
    store.set("svc", "other", "s2");
    const std::string entries = dir / platform::FileCredentialStore::kEntriesName;
    auto doc = nlohmann::json::parse(test::read_file(entries));
    std::swap(doc["entries"][0]["sealed"], doc["entries"][1]["sealed"]);
    test::put_file(entries, doc.dump());
    EXPECT_THROW(store.get("svc", "victim"), Error);
}

TEST(FileCredentialStore, DamagedFilesFailReadsAndAreReplacedByWrites) {
    test::TempDir dir;
    platform::FileCredentialStore store(dir.path());
    store.set("svc", "a", "s");
    test::put_file(dir / platform::FileCredentialStore::kEntriesName, "{damaged");
    EXPECT_THROW(store.get("svc", "a"), Error);
    EXPECT_FALSE(store.remove("svc", "a"));
    store.set("svc", "a", "t");
    EXPECT_EQ(store.get("svc", "a"), "t");
    test::put_file(dir / platform::FileCredentialStore::kKeyName, "short");
    EXPECT_THROW(store.get("svc", "a"), Error);
}

TEST(SecretServiceStore, StoresReplacesAndRemoves) {
    platform::SecretServiceStore store;
    const auto probe = store.probe();
    if (!probe.answers || !probe.has_default) GTEST_SKIP() << "no Secret Service on the session bus: " << probe.reason;
    if (probe.locked) GTEST_SKIP() << "the Secret Service's default collection is locked";
    exercise(store, "vode.qel.test." + core::random_token(9));
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(CredentialStoreSelect, FallsBackToTheFileStoreWhenNoSecretServiceAnswers) {
    if (std::getenv("LOCALAPPDATA") != nullptr) GTEST_SKIP() << "LOCALAPPDATA overrides the data folder";
    test::TempDir dir;
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir / "no-bus");
    ScopedEnv data("XDG_DATA_HOME", dir.path());
    platform::use_credential_store(nullptr);
    auto store = platform::credential_store();
    auto* file = dynamic_cast<platform::FileCredentialStore*>(store.get());
    if (file == nullptr) GTEST_SKIP() << "this process already holds a session-bus connection";
    EXPECT_EQ(file->folder(), platform::app_data_dir());
    store->set("svc", "a", "s");
    EXPECT_EQ(test::mode_of(platform::app_data_dir().string()), 0700u);
    platform::use_credential_store(nullptr);
}

}  // namespace
